// First run: choose the preferred coding agent, optionally add a first repository, then start.
import { Check, FolderPlus } from "lucide-react";
import { useState } from "react";
import { errorText } from "../../bridge/errors";
import { APP_ICON, PRODUCT_NAME } from "../../app/appConfig";
import { Button } from "../../components/Button";
import { ProviderIcon } from "../../components/ProviderIcon";

export type OnboardingAgent = "codex" | "claude";

export interface OnboardingFlowProps {
  onComplete: (agent: OnboardingAgent) => void;
  isCompleting: boolean;
  onAddRepository?: (agent: OnboardingAgent) => Promise<boolean>;
}

const AGENTS: Array<{ id: OnboardingAgent; title: string; subtitle: string }> = [
  { id: "codex", title: "Codex", subtitle: "OpenAI coding agent" },
  { id: "claude", title: "Claude Code", subtitle: "Anthropic coding agent" },
];

export function OnboardingFlow({ onComplete, isCompleting, onAddRepository }: OnboardingFlowProps) {
  const [agent, setAgent] = useState<OnboardingAgent>("codex");
  const [adding, setAdding] = useState(false);
  const [added, setAdded] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const addRepository = async () => {
    if (!onAddRepository || adding) return;
    setAdding(true);
    setError(null);
    try {
      if (await onAddRepository(agent)) setAdded(true);
    } catch (failure) {
      setError(errorText(failure));
    }
    setAdding(false);
  };

  return (
    <main className="flex flex-1 items-center justify-center p-6">
      <div className="w-full max-w-md space-y-6">
        <div className="flex items-center gap-3">
          <img src={APP_ICON} alt={`${PRODUCT_NAME} icon`} width={40} height={40} />
          <div>
            <h1 className="text-lg font-semibold">Set up {PRODUCT_NAME}</h1>
            <p className="text-sm text-zinc-400">Choose your preferred coding agent, then add a repository or skip for now.</p>
          </div>
        </div>
        <div role="radiogroup" aria-label="Preferred coding agent" className="space-y-2">
          {AGENTS.map((entry) => (
            <button
              key={entry.id}
              type="button"
              role="radio"
              aria-checked={agent === entry.id}
              onClick={() => setAgent(entry.id)}
              className={`flex w-full items-center gap-3 rounded-lg border px-4 py-3 text-left outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 ${
                agent === entry.id ? "border-zinc-500 bg-zinc-900" : "border-zinc-800 hover:bg-zinc-900/60"
              }`}
            >
              <ProviderIcon provider={entry.id} size={18} />
              <span className="flex-1">
                <span className="block text-sm font-medium">{entry.title}</span>
                <span className="block text-xs text-zinc-400">{entry.subtitle}</span>
              </span>
              {agent === entry.id && <Check size={16} aria-hidden className="text-emerald-400" />}
            </button>
          ))}
        </div>
        <div className="rounded-lg border border-zinc-800 px-4 py-3">
          <div className="text-sm font-medium">{added ? "Repository added" : "Local repository"}</div>
          <div className="text-xs text-zinc-400">{added ? "You’re ready to start a task." : "Choose a folder on your machine to work in."}</div>
        </div>
        {error && (
          <p role="alert" className="text-sm text-red-400">
            {error}
          </p>
        )}
        <div className="flex justify-end gap-2">
          {added ? (
            <Button variant="primary" disabled={isCompleting} onClick={() => onComplete(agent)}>
              {isCompleting ? "Starting…" : "Get started"}
            </Button>
          ) : (
            <>
              <Button disabled={isCompleting || adding} onClick={() => onComplete(agent)}>
                Skip for now
              </Button>
              <Button variant="primary" disabled={isCompleting || adding || !onAddRepository} onClick={() => void addRepository()}>
                <FolderPlus size={14} aria-hidden /> {adding ? "Adding…" : "Add repository"}
              </Button>
            </>
          )}
        </div>
      </div>
    </main>
  );
}
