// The repositories page: every repository as a card with its default agent, the commands that run when a
// new branch is created, and removing it from the list (which asks first and leaves its folder on disk).
import { FolderPlus, Plus, Trash2 } from "lucide-react";
import { useEffect, useState } from "react";
import { getRepoSetupKeyForWorkspace } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import type { AgentProvider, AppSettings, WorkspaceInfo, WorkspaceSettings } from "../../bridge/types";
import { useAppDialog } from "../../components/AppDialog";
import { Button } from "../../components/Button";
import { Card } from "../../components/Card";
import { ProviderIcon } from "../../components/ProviderIcon";
import { Select } from "../../components/Select";
import { setupCommands, tildePath, withSetupCommands } from "./repositories";

export interface RepositoriesPageProps {
  repositories: WorkspaceInfo[];
  onAddRepository: () => void;
  settings: AppSettings;
  saveSettings: (settings: AppSettings) => Promise<AppSettings>;
  updateWorkspaceSettings: (id: string, settings: WorkspaceSettings) => Promise<WorkspaceInfo>;
  removeWorkspace: (id: string) => Promise<boolean>;
}

const PROVIDERS = [
  { value: "codex", label: "Codex", icon: <ProviderIcon provider="codex" size={14} /> },
  { value: "claude", label: "Claude Code", icon: <ProviderIcon provider="claude" size={14} /> },
] as const;

export function RepositoriesPage(props: RepositoriesPageProps) {
  const { repositories, onAddRepository } = props;
  const count = repositories.length;
  const addButton = (
    <Button onClick={onAddRepository}>
      <FolderPlus size={14} aria-hidden /> Add repository
    </Button>
  );
  return (
    <section aria-label="Repositories page" className="mx-auto w-full max-w-2xl flex-1 space-y-4 overflow-y-auto p-8">
      <div className="flex items-center justify-between gap-4">
        <div>
          <h2 className="text-lg font-semibold">Repositories</h2>
          <p className="text-xs text-zinc-500">{count === 1 ? "1 repository" : `${count} repositories`}</p>
        </div>
        {addButton}
      </div>
      {count === 0 ? (
        <div className="flex flex-col items-center gap-3 rounded-lg border border-dashed border-zinc-800 px-6 py-10 text-center">
          <div className="text-sm font-medium text-zinc-200">No repositories yet</div>
          <p className="text-sm text-zinc-500">Add a local git repository to start working.</p>
          {addButton}
        </div>
      ) : (
        <ul aria-label="Repositories" className="space-y-2">
          {repositories.map((repository) => (
            <li key={repository.id}>
              <RepositoryCard {...props} repository={repository} />
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function RepositoryCard({ repository, settings, saveSettings, updateWorkspaceSettings, removeWorkspace }: RepositoriesPageProps & { repository: WorkspaceInfo }) {
  const dialog = useAppDialog();
  const provider: AgentProvider = repository.settings.agentProvider === "claude" ? "claude" : "codex";
  return (
    <Card collapsible defaultOpen={false} title={repository.name} subtitle={tildePath(repository.path)}>
      <div className="space-y-5">
        <Row title="Agent provider" description="Which coding agent this repository uses by default.">
          <Select
            label="Agent provider"
            value={provider}
            options={PROVIDERS}
            onValueChange={(agentProvider) =>
              void updateWorkspaceSettings(repository.id, { ...repository.settings, agentProvider }).catch((error) =>
                dialog.alert({ title: "Failed to change the agent", message: errorText(error) }),
              )
            }
          />
        </Row>
        <div className="space-y-2">
          <div>
            <div className="text-sm text-zinc-100">Branch setup commands</div>
            <div className="text-xs text-zinc-500">Run when a new branch is created. Stored locally in settings.json.</div>
          </div>
          <BranchSetupCommands workspaceId={repository.id} settings={settings} saveSettings={saveSettings} />
        </div>
        <div className="space-y-2 rounded-md border border-red-900/50 p-3">
          <div className="text-xs font-medium tracking-wide text-red-400 uppercase">Danger zone</div>
          <Row title="Remove repository" description="Unlink this folder from Korvanth.">
            <Button variant="destructive" size="sm" onClick={() => void removeWorkspace(repository.id).catch((error) => dialog.alert({ title: "Failed to remove repository", message: errorText(error) }))}>
              <Trash2 size={13} aria-hidden /> Remove
            </Button>
          </Row>
        </div>
      </div>
    </Card>
  );
}

function Row({ title, description, children }: { title: string; description: string; children: React.ReactNode }) {
  return (
    <div className="flex items-center justify-between gap-4">
      <div>
        <div className="text-sm text-zinc-100">{title}</div>
        <div className="text-xs text-zinc-500">{description}</div>
      </div>
      {children}
    </div>
  );
}

// The repository's commands: edited in place, saved when a field is left (an emptied one is removed).
function BranchSetupCommands({ workspaceId, settings, saveSettings }: { workspaceId: string; settings: AppSettings; saveSettings: (settings: AppSettings) => Promise<AppSettings> }) {
  const dialog = useAppDialog();
  const [key, setKey] = useState<string | null>(null);
  const [drafts, setDrafts] = useState<string[] | null>(null);
  const [saving, setSaving] = useState(false);
  useEffect(() => {
    let current = true;
    getRepoSetupKeyForWorkspace(workspaceId).then(
      (answer) => current && setKey(answer),
      () => undefined,
    );
    return () => {
      current = false;
    };
  }, [workspaceId]);
  if (!key) return <p className="text-xs text-zinc-500">Loading branch setup settings…</p>;
  const stored = setupCommands(settings, key);
  const shown = drafts ?? stored;
  const save = async (commands: string[]) => {
    setSaving(true);
    try {
      await saveSettings(withSetupCommands(settings, key, commands));
      setDrafts(null);
    } catch (error) {
      await dialog.alert({ title: "Failed to save branch setup commands", message: errorText(error) });
    } finally {
      setSaving(false);
    }
  };
  const commit = (index: number) => {
    const value = shown[index]?.trim() ?? "";
    const next = value ? shown.map((entry, at) => (at === index ? value : entry)) : shown.filter((_, at) => at !== index);
    if (JSON.stringify(next) === JSON.stringify(stored)) return setDrafts(null);
    void save(next);
  };
  return (
    <div className="space-y-1.5">
      {shown.map((command, index) => (
        <div key={index} className="flex items-center gap-1.5">
          <input
            aria-label={`Setup command ${index + 1}`}
            value={command}
            disabled={saving}
            placeholder="npm install"
            onChange={(event) => setDrafts(shown.map((entry, at) => (at === index ? event.target.value : entry)))}
            onBlur={() => commit(index)}
            onKeyDown={(event) => {
              if (event.key === "Enter") event.currentTarget.blur();
            }}
            className="h-8 min-w-0 flex-1 rounded-md border border-zinc-700 bg-zinc-950 px-2 font-mono text-xs text-zinc-100 outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 disabled:opacity-60"
          />
          <Button variant="ghost" size="icon" aria-label="Remove command" disabled={saving} onClick={() => void save(shown.filter((_, at) => at !== index))}>
            <Trash2 size={13} aria-hidden />
          </Button>
        </div>
      ))}
      <Button size="sm" disabled={saving} onClick={() => void save([...shown, ""])}>
        <Plus size={13} aria-hidden /> Add command
      </Button>
    </div>
  );
}
