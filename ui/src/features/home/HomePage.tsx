// The home page: in "new-task" mode the wordmark, the repository picker and the home composer (made by the
// app, whose send turns one message into a piece of work: useHomeSend.ts); in "repositories" mode the list
// of repositories with their settings (RepositoriesPage.tsx).
import { Check, ChevronDown, FolderGit2, FolderPlus } from "lucide-react";
import { DropdownMenu } from "radix-ui";
import { useEffect, useRef, type ReactNode } from "react";
import type { AppSettings, WorkspaceInfo, WorkspaceSettings } from "../../bridge/types";
import { mainWorkspaces } from "../../lib/workspaceList";
import { repositoryDigit, shortcutHint } from "./repositories";
import { RepositoriesPage } from "./RepositoriesPage";

const IS_MAC = typeof navigator !== "undefined" && /Mac/.test(navigator.platform);

export interface HomePageProps {
  mode: "new-task" | "repositories";
  workspaces: WorkspaceInfo[];
  homeRepositoryId: string | null;
  onSelectRepository: (id: string) => void;
  onAddRepository: () => void;
  // The home composer, under the repository picker.
  composer: ReactNode;
  settings: AppSettings;
  saveSettings: (settings: AppSettings) => Promise<AppSettings>;
  updateWorkspaceSettings: (id: string, settings: WorkspaceSettings) => Promise<WorkspaceInfo>;
  removeWorkspace: (id: string) => Promise<boolean>;
}

export function HomePage(props: HomePageProps) {
  const { mode, workspaces, homeRepositoryId, onSelectRepository, onAddRepository } = props;
  const repositories = mainWorkspaces(workspaces);
  const home = repositories.find((repository) => repository.id === homeRepositoryId) ?? null;

  // Ctrl+1 to Ctrl+9 (Command on macOS) pick a repository while the new-task page shows, before any other handler.
  const latest = useRef({ repositories, onSelectRepository });
  latest.current = { repositories, onSelectRepository };
  useEffect(() => {
    if (mode !== "new-task") return undefined;
    const onKeyDown = (event: KeyboardEvent) => {
      const index = repositoryDigit(event, IS_MAC);
      const target = index === null ? undefined : latest.current.repositories[index];
      if (!target) return;
      event.preventDefault();
      event.stopImmediatePropagation();
      latest.current.onSelectRepository(target.id);
    };
    window.addEventListener("keydown", onKeyDown, true);
    return () => window.removeEventListener("keydown", onKeyDown, true);
  }, [mode]);

  if (mode === "repositories") {
    return (
      <RepositoriesPage
        repositories={repositories}
        onAddRepository={onAddRepository}
        settings={props.settings}
        saveSettings={props.saveSettings}
        updateWorkspaceSettings={props.updateWorkspaceSettings}
        removeWorkspace={props.removeWorkspace}
      />
    );
  }
  return (
    <section aria-label="New task" className="mx-auto flex w-full max-w-2xl flex-1 flex-col justify-center gap-6 p-8">
      <Wordmark />
      <div className="space-y-2">
        <DropdownMenu.Root>
          <DropdownMenu.Trigger asChild>
            <button
              type="button"
              aria-label="Repository"
              className="flex h-7 max-w-full items-center gap-1.5 rounded-md px-2 text-sm text-zinc-300 outline-none hover:bg-zinc-800 focus-visible:ring-2 focus-visible:ring-zinc-500"
            >
              <FolderGit2 size={14} aria-hidden className="shrink-0 text-zinc-500" />
              <span className="truncate">{home ? home.name : "Select repository"}</span>
              <ChevronDown size={12} aria-hidden className="text-zinc-500" />
            </button>
          </DropdownMenu.Trigger>
          <DropdownMenu.Portal>
            <DropdownMenu.Content
              align="start"
              sideOffset={4}
              aria-label="Repository"
              className="z-50 max-h-80 w-72 overflow-y-auto rounded-lg border border-zinc-700 bg-zinc-900 p-1 shadow-xl"
            >
              {repositories.length === 0 && <div className="px-2 py-1.5 text-sm text-zinc-500">No repositories yet</div>}
              {repositories.map((repository, index) => (
                <DropdownMenu.Item
                  key={repository.id}
                  onSelect={() => onSelectRepository(repository.id)}
                  className="flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-sm outline-none data-[highlighted]:bg-zinc-800"
                >
                  <span className="min-w-0 flex-1 truncate text-zinc-100">{repository.name}</span>
                  {index < 9 && <span className="text-xs text-zinc-500">{shortcutHint(index, IS_MAC)}</span>}
                  <span className="w-3.5">{repository.id === home?.id && <Check size={14} aria-label="Selected" className="text-zinc-200" />}</span>
                </DropdownMenu.Item>
              ))}
              <DropdownMenu.Separator className="my-1 h-px bg-zinc-800" />
              <DropdownMenu.Item
                onSelect={onAddRepository}
                className="flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-sm text-zinc-200 outline-none data-[highlighted]:bg-zinc-800"
              >
                <FolderPlus size={14} aria-hidden /> Add repository
              </DropdownMenu.Item>
            </DropdownMenu.Content>
          </DropdownMenu.Portal>
        </DropdownMenu.Root>
        {props.composer}
      </div>
    </section>
  );
}

// The product's name in block letters.
function Wordmark() {
  return (
    <div aria-label="Korvanth" role="img" className="text-center">
      <span aria-hidden className="bg-gradient-to-b from-zinc-100 to-zinc-500 bg-clip-text font-mono text-5xl font-black tracking-[0.3em] text-transparent uppercase select-none">
        Korvanth
      </span>
    </div>
  );
}
