// First run, in three steps: the coding agents installed here and the preferred one, the product's GitHub App,
// and a first local repository. Every missing tool says how to get it, and the user can go on without it.
import { Building2, Check, ExternalLink, FolderPlus, Loader2, User } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { APP_ICON, PRODUCT_NAME } from "../../lib/appConfig";
import { errorText } from "../../bridge/errors";
import { openUrl } from "../../bridge/shell";
import { Button } from "../../components/Button";
import { ProviderIcon } from "../../components/ProviderIcon";
import { useAccountService } from "../account";
import { useGitHubAppInstallations, type GitHubAppInstallations } from "../github";
import { connectedAccounts, isInstalled, reconcileAgent, startStep, STEPS, type OnboardingAgent, type OnboardingStep } from "./onboardingModel";
import { useSetupChecks, type SetupChecks } from "./useSetupChecks";

export type { OnboardingAgent } from "./onboardingModel";

export interface OnboardingFlowProps {
  onComplete: (agent: OnboardingAgent) => void;
  isCompleting: boolean;
  // Adds a repository; resolves to its name, or null when none was chosen.
  onAddRepository?: (agent: OnboardingAgent) => Promise<string | null>;
}

export const DOC_LINKS = {
  codex: "https://developers.openai.com/codex/cli/",
  claude: "https://docs.anthropic.com/en/docs/claude-code/quickstart",
  gh: "https://cli.github.com/",
} as const;

const AGENTS: Array<{ id: OnboardingAgent; title: string; subtitle: string; install: string }> = [
  { id: "codex", title: "Codex", subtitle: "OpenAI coding agent", install: "npm install -g @openai/codex" },
  { id: "claude", title: "Claude Code", subtitle: "Anthropic coding agent", install: "npm install -g @anthropic-ai/claude-code" },
];

const open = (url: string) => () => void openUrl(url).catch(() => undefined);

function Spinner({ label }: { label: string }) {
  return <Loader2 size={14} aria-label={label} className="animate-spin text-zinc-400" />;
}

function StepDots({ index }: { index: number }) {
  return (
    <div role="img" aria-label={`Step ${index + 1} of ${STEPS.length}`} className="flex gap-1.5">
      {STEPS.map((step, i) => (
        <span
          key={step.id}
          className={`h-1.5 rounded-full ${i === index ? "w-6 bg-zinc-100" : i < index ? "w-1.5 bg-zinc-400" : "w-1.5 bg-zinc-700"}`}
        />
      ))}
    </div>
  );
}

interface AgentsStepProps {
  checks: SetupChecks;
  checking: boolean;
  selected: OnboardingAgent | null;
  onSelect: (agent: OnboardingAgent) => void;
}

function AgentsStep({ checks, checking, selected, onSelect }: AgentsStepProps) {
  return (
    <div role="radiogroup" aria-label="Preferred coding agent" className="space-y-2">
      {AGENTS.map((agent) => {
        const installed = isInstalled(checks, agent.id);
        const selectable = installed && !checking;
        const isSelected = selected === agent.id;
        return (
          <div
            key={agent.id}
            role="radio"
            aria-checked={isSelected}
            aria-disabled={!selectable}
            tabIndex={selectable ? 0 : -1}
            onClick={() => selectable && onSelect(agent.id)}
            onKeyDown={(event) => {
              if (selectable && (event.key === "Enter" || event.key === " ")) {
                event.preventDefault();
                onSelect(agent.id);
              }
            }}
            className={`flex items-center gap-3 rounded-lg border px-4 py-3 text-left outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 ${
              isSelected ? "border-zinc-500 bg-zinc-900" : "border-zinc-800"
            } ${selectable ? "cursor-pointer hover:bg-zinc-900/60" : ""}`}
          >
            <ProviderIcon provider={agent.id} size={18} />
            <span className="flex-1">
              <span className="block text-sm font-medium">{agent.title}</span>
              <span className="block text-xs text-zinc-400">
                {!checking && !installed ? (
                  <>
                    Not found. Install it with <code className="text-zinc-300">{agent.install}</code>
                  </>
                ) : (
                  agent.subtitle
                )}
              </span>
            </span>
            {checking ? (
              <Spinner label={`Checking ${agent.title}`} />
            ) : installed ? (
              <span className="flex items-center gap-1 text-xs text-emerald-400">
                <Check size={14} aria-hidden /> {isSelected ? "Preferred" : "Ready"}
              </span>
            ) : (
              <button
                type="button"
                onClick={(event) => {
                  event.stopPropagation();
                  open(DOC_LINKS[agent.id])();
                }}
                className="flex items-center gap-1 text-xs text-sky-400 hover:underline"
              >
                Install <ExternalLink size={12} aria-hidden />
              </button>
            )}
          </div>
        );
      })}
    </div>
  );
}

interface GitHubStepProps {
  checks: SetupChecks;
  checking: boolean;
  hasAccountService: boolean;
  app: ReturnType<typeof useGitHubAppInstallations>;
}

function GitHubStep({ checks, checking, hasAccountService, app }: GitHubStepProps) {
  const accounts = connectedAccounts(app.installations);
  let body: React.ReactNode;
  if (checking) body = "Checking connection…";
  else if (checks.githubAppInstalled) {
    body =
      accounts.length === 0 ? (
        "GitHub App connected"
      ) : (
        <ul aria-label="Connected GitHub accounts" className="max-h-[220px] space-y-1 overflow-y-auto">
          {accounts.map((account) => {
            const Icon = account.isOrganization ? Building2 : User;
            return (
              <li key={account.login} className="flex items-center gap-2">
                <Icon size={14} aria-hidden className="text-zinc-400" />
                <span className="text-zinc-200">{account.login}</span>
                <span className="text-zinc-500">{account.isOrganization ? "Organization" : "User"}</span>
              </li>
            );
          })}
        </ul>
      );
  } else if (!hasAccountService) {
    body = "No account service is configured, so the GitHub App cannot be connected here. You can go on without it.";
  } else if (app.isConnecting) body = "Opening GitHub to connect the Korvanth app…";
  else if (app.error) body = `Could not start install: ${app.error}`;
  else body = "Opens GitHub in your browser, then returns here when done.";
  return (
    <div className="space-y-3">
      <div className="rounded-lg border border-zinc-800 px-4 py-3">
        <div className="flex items-center justify-between">
          <span className="text-sm font-medium">Korvanth GitHub App</span>
          {checking ? (
            <Spinner label="Checking the GitHub App" />
          ) : (
            checks.githubAppInstalled && <span className="text-xs text-emerald-400">Connected</span>
          )}
        </div>
        <div className="mt-1 text-xs text-zinc-400">{body}</div>
      </div>
      {!checking && !checks.ghInstalled && (
        <div className="rounded-lg border border-dashed border-zinc-700 px-4 py-3 text-xs text-zinc-400">
          <div className="text-sm font-medium text-zinc-200">GitHub CLI recommended</div>
          <p className="mt-1">
            Korvanth uses <code className="rounded bg-zinc-800 px-1 text-zinc-200">gh</code> for pull requests. You can
            install it later from Settings.
          </p>
          <button type="button" onClick={open(DOC_LINKS.gh)} className="mt-1 flex items-center gap-1 text-sky-400 hover:underline">
            Install gh <ExternalLink size={12} aria-hidden />
          </button>
        </div>
      )}
    </div>
  );
}

interface StepContext {
  checks: SetupChecks;
  checking: boolean;
  isCompleting: boolean;
  refresh: () => void;
  selected: OnboardingAgent | null;
  setSelected: (agent: OnboardingAgent) => void;
  setStep: (step: OnboardingStep) => void;
  hasAccountService: boolean;
  app: GitHubAppInstallations;
  // The name of the repository added here, if any.
  added: string | null;
  adding: boolean;
  canAddRepository: boolean;
  addRepository: () => Promise<void>;
  complete: () => void;
}

interface StepControls {
  buttons: React.ReactNode;
  hint: string | null;
}

// The agents step: check again, then continue with the chosen agent (or anyway, with none installed).
function agentsControls(context: StepContext): StepControls {
  const { checks, checking, isCompleting, refresh, selected, setSelected, setStep } = context;
  let hint: string | null = null;
  const anyInstalled = checks.codexInstalled || checks.claudeInstalled;
  const buttons = (
    <>
      <Button disabled={checking || isCompleting} onClick={refresh}>
        Check again
      </Button>
      {!checking && !anyInstalled ? (
        // Nothing to choose from: the user may still look around; Codex stays the default agent.
        <Button
          variant="primary"
          disabled={isCompleting}
          onClick={() => {
            setSelected("codex");
            setStep("github");
          }}
        >
          Continue anyway
        </Button>
      ) : (
        <Button variant="primary" disabled={!selected || checking || isCompleting} onClick={() => setStep("github")}>
          Continue
        </Button>
      )}
    </>
  );
  if (!checking && !anyInstalled) hint = "Install Codex or Claude Code, then check again.";
  else if (!checking && checks.codexInstalled && checks.claudeInstalled && !selected) hint = "Select your preferred agent to continue.";
  return { buttons, hint };
}

// The GitHub step: the App connected (add another), else connect it, skip, or go on without an account service.
function githubControls(context: StepContext): StepControls {
  const { checks, checking, isCompleting, refresh, setStep, hasAccountService, app } = context;
  let hint: string | null = null;
  const buttons = checks.githubAppInstalled ? (
    <>
      <Button disabled={app.isConnecting || isCompleting} onClick={() => void app.connectAccount()}>
        Add another
      </Button>
      <Button variant="primary" disabled={isCompleting} onClick={() => setStep("repo")}>
        Continue
      </Button>
    </>
  ) : (
    <>
      <Button disabled={checking || isCompleting || app.isConnecting} onClick={refresh}>
        Check again
      </Button>
      {hasAccountService ? (
        <>
          <Button variant="ghost" disabled={isCompleting} onClick={() => setStep("repo")}>
            Skip
          </Button>
          <Button variant="primary" disabled={app.isConnecting || checking || isCompleting} onClick={() => void app.connectAccount()}>
            {app.isConnecting ? "Opening GitHub…" : "Connect GitHub App"}
          </Button>
        </>
      ) : (
        <Button variant="primary" disabled={isCompleting} onClick={() => setStep("repo")}>
          Continue without GitHub
        </Button>
      )}
    </>
  );
  if (!checking && !checks.githubAppInstalled && hasAccountService) hint = "After installing in the browser, return here and continue.";
  return { buttons, hint };
}

// The repository step: add one, or skip; then get started.
function repoControls(context: StepContext): StepControls {
  const { isCompleting, selected, added, adding, canAddRepository, addRepository, complete } = context;
  let hint: string | null = null;
  const buttons = added !== null ? (
    <Button variant="primary" disabled={isCompleting || !selected} onClick={complete}>
      {isCompleting ? "Starting…" : "Get started"}
    </Button>
  ) : (
    <>
      <Button disabled={isCompleting || adding || !selected} onClick={complete}>
        Skip for now
      </Button>
      <Button variant="primary" disabled={isCompleting || adding || !canAddRepository || !selected} onClick={() => void addRepository()}>
        <FolderPlus size={14} aria-hidden /> {adding ? "Adding…" : "Add repository"}
      </Button>
    </>
  );
  if (!selected) hint = "Choose a coding agent first: go back to the first step.";
  return { buttons, hint };
}

export function OnboardingFlow({ onComplete, isCompleting, onAddRepository }: OnboardingFlowProps) {
  const setup = useSetupChecks();
  const service = useAccountService();
  const hasAccountService = typeof service === "string";
  const app = useGitHubAppInstallations(hasAccountService);
  const checking = setup.status === "idle" || setup.status === "loading";
  const [step, setStep] = useState<OnboardingStep>("agents");
  const chosen = useRef(false);
  const [selected, setSelected] = useState<OnboardingAgent | null>(null);
  const [adding, setAdding] = useState(false);
  const [added, setAdded] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    if (checking) return;
    if (!chosen.current) {
      chosen.current = true;
      setStep(startStep(setup.checks));
    }
    setSelected((current) => reconcileAgent(current, setup.checks));
  }, [checking, setup.checks]);

  const addRepository = async () => {
    if (!onAddRepository || adding || !selected) return;
    setAdding(true);
    setError(null);
    try {
      const name = await onAddRepository(selected);
      if (name !== null) setAdded(name);
    } catch (failure) {
      setError(errorText(failure));
    }
    setAdding(false);
  };
  const complete = () => {
    if (!isCompleting && selected) onComplete(selected);
  };

  const index = STEPS.findIndex((entry) => entry.id === step);
  const { checks } = setup;
  const refresh = () => void setup.refresh();
  const context: StepContext = {
    checks,
    checking,
    isCompleting,
    refresh,
    selected,
    setSelected,
    setStep,
    hasAccountService,
    app,
    added,
    adding,
    canAddRepository: Boolean(onAddRepository),
    addRepository,
    complete,
  };
  const { buttons, hint } = step === "agents" ? agentsControls(context) : step === "github" ? githubControls(context) : repoControls(context);
  const back: OnboardingStep | null = step === "github" ? "agents" : step === "repo" ? "github" : null;

  return (
    <main className="flex flex-1 items-center justify-center overflow-y-auto p-6">
      <div className="w-full max-w-md space-y-5">
        <div className="flex items-center justify-between">
          <img src={APP_ICON} alt={`${PRODUCT_NAME} icon`} width={40} height={40} />
          <StepDots index={index} />
        </div>
        <div>
          <h1 className="text-lg font-semibold">{STEPS[index].title}</h1>
          <p className="text-sm text-zinc-400">{STEPS[index].description}</p>
        </div>
        {step === "agents" && <AgentsStep checks={checks} checking={checking} selected={selected} onSelect={setSelected} />}
        {step === "github" && <GitHubStep checks={checks} checking={checking} hasAccountService={hasAccountService} app={app} />}
        {step === "repo" && (
          <>
            <div className="flex items-center justify-between rounded-lg border border-zinc-800 px-4 py-3">
              <div>
                <div className="text-sm font-medium">{added !== null ? `Repository added: ${added}` : "Local repository"}</div>
                <div className="text-xs text-zinc-400">{added !== null ? "You’re ready to start a task." : "Choose a folder on your machine to work in."}</div>
              </div>
              {added !== null && <span className="text-xs text-emerald-400">Added</span>}
            </div>
            {error && (
              <p role="alert" className="text-sm text-red-400">
                {error}
              </p>
            )}
          </>
        )}
        <div className="flex items-center gap-2">
          {back && (
            <button
              type="button"
              disabled={isCompleting || adding}
              onClick={() => setStep(back)}
              className="text-sm text-zinc-400 hover:text-zinc-200 disabled:opacity-50"
            >
              Back
            </button>
          )}
          <div className="ml-auto flex gap-2">{buttons}</div>
        </div>
        {hint && <p className="text-xs text-zinc-500">{hint}</p>}
      </div>
    </main>
  );
}
