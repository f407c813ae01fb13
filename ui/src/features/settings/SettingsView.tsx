// The settings page: a navigation column as wide as the sidebar and the selected section. It replaces
// the workbench while open; Escape or "Back to app" closes it.
import { ArrowLeft, ExternalLink } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { isGhCliInstalled } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { isInsideShell, openUrl } from "../../bridge/shell";
import type { AgentProvider, AppSettings } from "../../bridge/types";
import { Button } from "../../components/Button";
import { Badge, Card, Skeleton } from "../../components/Card";
import { ProviderIcon } from "../../components/ProviderIcon";
import { Select } from "../../components/Select";
import { Switch } from "../../components/Switch";
import { toast } from "../../services/toaster";
import { ACCOUNT_KEYS, loadAccountProfile, type AccountProfile } from "../account";
import { readStorage } from "../../lib/storage";
import { GitHubAppBlock } from "../github";
import { useSetupChecks, type SetupChecks, type SetupStatus } from "../onboarding";
import { SETTINGS_SECTIONS, type SettingsSection } from "./settingsModel";
import { ApiKeyField } from "./ApiKeyField";
import { DictationSettings } from "./DictationSettings";
import { useAgentApiKey, type AgentApiKey } from "./useAgentApiKey";

export const GITHUB_CLI_SITE = "https://cli.github.com";

export interface SettingsViewProps {
  onClose: () => void;
  appSettings: AppSettings;
  onUpdateAppSettings: (settings: AppSettings) => Promise<AppSettings>;
  onTestNotificationSound: () => void;
  initialSection: SettingsSection | null;
  // Changes with every request to show a section, so that asking again for the same one switches back.
  selectionId?: number;
}

export function SettingsView(props: SettingsViewProps) {
  const { onClose, appSettings, onUpdateAppSettings, onTestNotificationSound, initialSection, selectionId } = props;
  const [section, setSection] = useState<SettingsSection>(initialSection ?? "general");
  const setup = useSetupChecks();
  const anthropicKey = useAgentApiKey("anthropic");
  const openaiKey = useAgentApiKey("openai");
  const [anthropicText, setAnthropicText] = useState("");
  const [openaiText, setOpenaiText] = useState("");

  // A new selection while the page is shown switches to it; a selection of nothing leaves it.
  useEffect(() => {
    if (initialSection) setSection(initialSection);
  }, [initialSection, selectionId]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.key === "Escape" && !event.defaultPrevented) onClose();
    };
    window.addEventListener("keydown", onKeyDown);
    return () => window.removeEventListener("keydown", onKeyDown);
  }, [onClose]);

  const update = (changes: Partial<AppSettings>) => {
    onUpdateAppSettings({ ...appSettings, ...changes }).catch((error) =>
      toast.error("Failed to save settings", { description: errorText(error) }),
    );
  };

  return (
    <div className="flex min-h-0 flex-1" aria-label="Settings" role="region">
      <nav aria-label="Settings sections" className="flex w-[var(--sidebar-width)] shrink-0 flex-col gap-0.5 border-r border-zinc-800 bg-zinc-950 p-3">
        <Button variant="ghost" className="mb-3 justify-start" onClick={onClose}>
          <ArrowLeft size={14} aria-hidden /> Back to app
        </Button>
        {SETTINGS_SECTIONS.map((entry) => (
          <button
            key={entry.id}
            type="button"
            aria-current={section === entry.id ? "page" : undefined}
            onClick={() => setSection(entry.id)}
            className={`rounded-md px-2.5 py-1.5 text-left text-sm outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 ${
              section === entry.id ? "bg-zinc-800 text-zinc-100" : "text-zinc-400 hover:bg-zinc-900 hover:text-zinc-200"
            }`}
          >
            {entry.label}
          </button>
        ))}
      </nav>
      <div className="min-w-0 flex-1 overflow-y-auto">
        <div className="mx-auto max-w-2xl space-y-6 px-8 py-8">
          {section === "general" && <GeneralSection settings={appSettings} update={update} onTestSound={onTestNotificationSound} />}
          {section === "account" && <AccountSection />}
          {section === "git" && <GitSection />}
          {section === "localAgents" && (
            <LocalAgentsSection
              settings={appSettings}
              update={update}
              checks={setup.checks}
              status={setup.status}
              anthropicKey={anthropicKey}
              anthropicText={anthropicText}
              setAnthropicText={setAnthropicText}
            />
          )}
          {section === "cloudAgent" && (
            <CloudAgentsSection
              anthropicKey={anthropicKey}
              anthropicText={anthropicText}
              setAnthropicText={setAnthropicText}
              openaiKey={openaiKey}
              openaiText={openaiText}
              setOpenaiText={setOpenaiText}
            />
          )}
          {section === "dictation" && (
            <>
              <SectionHeading title="Dictation" subtitle="Talk instead of typing." />
              <DictationSettings settings={appSettings} update={update} row={(title, description, control) => <Row title={title} description={description}>{control}</Row>} />
            </>
          )}
          {section === "beta" && <BetaSection settings={appSettings} update={update} />}
        </div>
      </div>
    </div>
  );
}

function SectionHeading({ title, subtitle }: { title: string; subtitle?: string }) {
  return (
    <header>
      <h1 className="text-lg font-semibold text-zinc-100">{title}</h1>
      {subtitle && <p className="mt-0.5 text-sm text-zinc-400">{subtitle}</p>}
    </header>
  );
}

function Row({ title, description, children }: { title: string; description: string; children: ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-6 rounded-lg border border-zinc-800 bg-zinc-900/60 px-4 py-3">
      <div className="min-w-0">
        <div className="text-sm font-medium text-zinc-100">{title}</div>
        <div className="text-xs text-zinc-400">{description}</div>
      </div>
      <div className="flex shrink-0 items-center gap-2">{children}</div>
    </div>
  );
}

type Update = (changes: Partial<AppSettings>) => void;

function GeneralSection({ settings, update, onTestSound }: { settings: AppSettings; update: Update; onTestSound: () => void }) {
  return (
    <>
      <SectionHeading title="General" subtitle="Customize your experience." />
      <Row title="Notification sounds" description="Play a sound when an agent finishes.">
        <Button size="sm" disabled={!settings.notificationSoundsEnabled} onClick={onTestSound}>
          Test sound
        </Button>
        <Switch
          label="Notification sounds"
          checked={settings.notificationSoundsEnabled}
          onCheckedChange={(on) => update({ notificationSoundsEnabled: on })}
        />
      </Row>
    </>
  );
}

function AccountSection() {
  const [profile, setProfile] = useState<AccountProfile | null | undefined>(undefined);
  useEffect(() => {
    let current = true;
    void loadAccountProfile().then((loaded) => current && setProfile(loaded));
    return () => {
      current = false;
    };
  }, []);
  if (!isInsideShell()) return <SectionHeading title="Account" />;
  // The landing page offers only use without an account, so no text sends the user to a sign-in screen.
  const signedOutText =
    readStorage(ACCOUNT_KEYS.refreshSession) === "1"
      ? "Could not load your Korvanth account right now; everything on this computer keeps working."
      : "You are using Korvanth without an account: repositories, agents and GitHub work without one.";
  return (
    <>
      <SectionHeading title="Account" />
      {profile === undefined ? (
        <Skeleton label="Loading account profile" className="h-20" />
      ) : profile ? (
        <div className="flex items-center gap-3 rounded-lg border border-zinc-800 bg-zinc-900/60 px-4 py-3">
          {profile.avatar_url ? (
            <img src={profile.avatar_url} alt="" width={48} height={48} loading="lazy" referrerPolicy="no-referrer" className="h-12 w-12 rounded-full" />
          ) : (
            <div aria-hidden className="h-12 w-12 rounded-full bg-zinc-800" />
          )}
          <div className="min-w-0">
            <div className="truncate text-sm font-medium">{profile.name?.trim() || profile.login}</div>
            <div className="truncate text-xs text-zinc-400">{profile.email?.trim() || `@${profile.login}`}</div>
          </div>
        </div>
      ) : (
        <p className="rounded-lg border border-zinc-800 bg-zinc-900/60 px-4 py-3 text-sm text-zinc-300">{signedOutText}</p>
      )}
      <GitHubAppBlock />
    </>
  );
}

function GitSection() {
  const [installed, setInstalled] = useState<boolean | null>(null);
  useEffect(() => {
    let current = true;
    isGhCliInstalled().then(
      (answer) => current && setInstalled(answer === true),
      () => current && setInstalled(false),
    );
    return () => {
      current = false;
    };
  }, []);
  if (!isInsideShell()) return <SectionHeading title="Git" subtitle="Branches, commits, and diffs in the workspace." />;
  const gh = <code className="rounded bg-zinc-800 px-1 font-mono text-xs">gh</code>;
  return (
    <>
      <SectionHeading title="Git" subtitle="Branches, commits, and diffs in the workspace." />
      {installed === null ? (
        <div role="status" aria-label="Checking GitHub CLI" className="flex items-center gap-3 rounded-lg border border-zinc-800 bg-zinc-900/60 px-4 py-3">
          <Skeleton className="h-4 w-4" />
          <span className="text-sm text-zinc-400">Checking GitHub CLI</span>
        </div>
      ) : installed ? (
        <div className="rounded-lg border border-zinc-800 bg-zinc-900/60 px-4 py-3">
          <div className="text-sm font-medium">GitHub CLI is installed</div>
          <div className="text-xs text-zinc-400">The {gh} command is on your PATH.</div>
        </div>
      ) : (
        <div className="rounded-lg border border-zinc-800 bg-zinc-900/60 px-4 py-3">
          <div className="text-sm font-medium">GitHub CLI not found</div>
          <div className="text-xs text-zinc-400">
            Install from{" "}
            <a
              href={GITHUB_CLI_SITE}
              onClick={(event) => {
                event.preventDefault();
                void openUrl(GITHUB_CLI_SITE).catch(() => undefined);
              }}
              className="inline-flex items-center gap-0.5 text-zinc-200 underline underline-offset-2"
            >
              {new URL(GITHUB_CLI_SITE).host}
              <ExternalLink size={10} aria-hidden />
            </a>{" "}
            and ensure {gh} is on your PATH so Korvanth can find it.
          </div>
        </div>
      )}
    </>
  );
}

const AGENT_OPTIONS = [
  { value: "codex", label: "Codex", icon: <ProviderIcon provider="codex" /> },
  { value: "claude", label: "Claude Code", icon: <ProviderIcon provider="claude" /> },
] as const;

function LocalAgentsSection(props: {
  settings: AppSettings;
  update: Update;
  checks: SetupChecks;
  status: SetupStatus;
  anthropicKey: AgentApiKey;
  anthropicText: string;
  setAnthropicText: (text: string) => void;
}) {
  const { settings, update, checks, status, anthropicKey } = props;
  const ready = status === "ready";
  const preferred = settings.preferredCodingAgent === "claude" ? "claude" : "codex";
  return (
    <>
      <SectionHeading title="Local Agents" subtitle="Configure coding agents that run on this computer." />
      <Row title="Preferred coding agent" description="Default agent for new repositories and the composer.">
        <Select<"codex" | "claude">
          label="Preferred coding agent"
          value={preferred}
          options={AGENT_OPTIONS}
          onValueChange={(value) => update({ preferredCodingAgent: value as AgentProvider })}
        />
      </Row>
      <Card
        collapsible
        title="Claude Code"
        subtitle="Anthropic coding agent"
        icon={<ProviderIcon provider="claude" size={18} />}
        badges={
          <>
            {ready && checks.claudeInstalled && <Badge>Installed</Badge>}
            {anthropicKey.configured && <Badge>Key saved</Badge>}
          </>
        }
      >
        <ApiKeyField label="Anthropic API key" sample="sk-ant-" apiKey={anthropicKey} text={props.anthropicText} onTextChange={props.setAnthropicText} />
        <p className="mt-2 text-xs text-zinc-500">Stored locally on this computer. Used by Claude Code on this machine.</p>
      </Card>
      <Card
        title="Codex"
        subtitle="OpenAI coding agent"
        icon={<ProviderIcon provider="codex" size={18} />}
        badges={ready && checks.codexInstalled ? <Badge>Installed</Badge> : undefined}
      />
    </>
  );
}

function CloudAgentsSection(props: {
  anthropicKey: AgentApiKey;
  anthropicText: string;
  setAnthropicText: (text: string) => void;
  openaiKey: AgentApiKey;
  openaiText: string;
  setOpenaiText: (text: string) => void;
}) {
  return (
    <>
      <SectionHeading title="Cloud Agents" subtitle="API keys used when running agents in the cloud." />
      <Card
        collapsible
        title="Claude Code"
        subtitle="Anthropic coding agent"
        icon={<ProviderIcon provider="claude" size={18} />}
        badges={props.anthropicKey.configured ? <Badge>Key saved</Badge> : undefined}
      >
        <ApiKeyField label="Anthropic API key" sample="sk-ant-" apiKey={props.anthropicKey} text={props.anthropicText} onTextChange={props.setAnthropicText} />
      </Card>
      <Card
        collapsible
        title="Codex"
        subtitle="OpenAI coding agent"
        icon={<ProviderIcon provider="codex" size={18} />}
        badges={props.openaiKey.configured ? <Badge>Key saved</Badge> : undefined}
      >
        <ApiKeyField label="OpenAI API key" sample="sk-proj-" apiKey={props.openaiKey} text={props.openaiText} onTextChange={props.setOpenaiText} />
      </Card>
      <Card title="OpenCode" subtitle="SST coding agent" icon={<ProviderIcon provider="opencode" size={18} />} />
    </>
  );
}

const BETA_FEATURES = [
  { key: "scratchpadEnabled", title: "Scratchpad", description: "Take markdown notes in the git panel, one file per branch." },
  { key: "cloudEnabled", title: "Cloud", description: "Run agents in the cloud from the home composer." },
] as const;

function BetaSection({ settings, update }: { settings: AppSettings; update: Update }) {
  return (
    <>
      <SectionHeading title="Beta" subtitle="Preview features that may change or be removed." />
      <Row title="Enable all beta features" description="Turn on every feature in this section at once.">
        <Switch
          label="Enable all beta features"
          checked={settings.scratchpadEnabled && settings.cloudEnabled}
          onCheckedChange={(on) => update({ scratchpadEnabled: on, cloudEnabled: on })}
        />
      </Row>
      {BETA_FEATURES.map(({ key, title, description }) => (
        <Row key={key} title={title} description={description}>
          <Switch label={title} checked={settings[key]} onCheckedChange={(on) => update({ [key]: on })} />
        </Row>
      ))}
    </>
  );
}
