// The home page: choose a repository and describe a new task, or look at the repositories.
import { FolderPlus } from "lucide-react";
import { forwardRef } from "react";
import type { WorkspaceInfo } from "../../bridge/types";
import { Button } from "../../components/Button";
import { Composer } from "../composer/Composer";
import type { ComposerSetup } from "../composer/useComposerSetup";
import type { HomeMode } from "../sidebar/Sidebar";
import { mainWorkspaces } from "../sidebar/workspaceList";

export const HomePage = forwardRef<
  HTMLTextAreaElement,
  { mode: HomeMode; workspaces: WorkspaceInfo[]; homeRepositoryId: string | null; onAddRepository: () => void; composer: ComposerSetup }
>(function HomePage({ mode, workspaces, homeRepositoryId, onAddRepository, composer }, composerRef) {
  const repositories = mainWorkspaces(workspaces);
  const home = repositories.find((repository) => repository.id === homeRepositoryId) ?? repositories[0] ?? null;
  if (mode === "repositories") {
    return (
      <section aria-label="Repositories" className="mx-auto w-full max-w-2xl space-y-3 p-8">
        <div className="flex items-center justify-between">
          <h2 className="text-lg font-semibold">Repositories</h2>
          <Button onClick={onAddRepository}>
            <FolderPlus size={14} aria-hidden /> Add repository
          </Button>
        </div>
        <ul className="divide-y divide-zinc-800 rounded-lg border border-zinc-800">
          {repositories.map((repository) => (
            <li key={repository.id} className="px-4 py-2.5">
              <div className="text-sm">{repository.name}</div>
              <div className="truncate font-mono text-xs text-zinc-500">{repository.path}</div>
            </li>
          ))}
          {repositories.length === 0 && <li className="px-4 py-3 text-sm text-zinc-500">No repositories yet</li>}
        </ul>
      </section>
    );
  }
  return (
    <section aria-label="New task" className="mx-auto flex w-full max-w-2xl flex-1 flex-col justify-center gap-4 p-8">
      <h2 className="text-center text-2xl font-semibold tracking-tight">What should we build?</h2>
      <div className="flex items-center justify-between text-sm text-zinc-400">
        <span aria-label="Repository">{home ? home.name : "Select repository"}</span>
        <Button size="sm" variant="ghost" onClick={onAddRepository}>
          <FolderPlus size={14} aria-hidden /> Add repository
        </Button>
      </div>
      <Composer ref={composerRef} {...composer} draftKey="__home__" attachmentKey="draft-none" />
    </section>
  );
});
