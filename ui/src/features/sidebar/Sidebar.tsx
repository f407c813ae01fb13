// The left column: navigation to the home page's two modes, the repositories with their worktrees,
// and the footer with the settings entry. The full thread and status views join it later.
import { FolderGit2, GitBranch, ListTodo, Settings } from "lucide-react";
import type { WorkspaceInfo } from "../../bridge/types";
import { Button } from "../../components/Button";
import { Tooltip } from "../../components/Tooltip";
import { mainWorkspaces } from "./workspaceList";

export type HomeMode = "new-task" | "repositories";

export interface SidebarProps {
  workspaces: WorkspaceInfo[];
  activeWorkspaceId: string | null;
  homeMode: HomeMode | null; // null while a workspace is shown
  onSelectHome: (mode: HomeMode) => void;
  onSelectWorkspace: (id: string) => void;
  onOpenSettings: () => void;
}

export function Sidebar({ workspaces, activeWorkspaceId, homeMode, onSelectHome, onSelectWorkspace, onOpenSettings }: SidebarProps) {
  const repositories = mainWorkspaces(workspaces);
  const rows = repositories.flatMap((repository) => {
    const children = workspaces
      .filter((entry) => entry.kind === "worktree" && entry.parentId === repository.id)
      .sort((a, b) => Number(b.worktree?.isPrimary === true) - Number(a.worktree?.isPrimary === true) || a.name.localeCompare(b.name));
    const branches = children.filter((child) => child.worktree?.isPrimary !== true);
    // Until worktree rows carry threads and status, a repository without branches of its own is
    // listed through its primary worktree (or itself), so that it can be opened.
    if (branches.length === 0) return [{ workspace: children[0] ?? repository, label: repository.name, repository: repository.name }];
    return branches.map((child) => ({ workspace: child, label: child.worktree?.branch || child.name, repository: repository.name }));
  });
  const navItem = (mode: HomeMode, label: string, Icon: typeof ListTodo) => (
    <Tooltip content={label} command={mode === "new-task" ? "newWorkOpen" : undefined}>
      <button
        type="button"
        aria-current={homeMode === mode ? "page" : undefined}
        onClick={() => onSelectHome(mode)}
        className={`flex w-full items-center gap-2 rounded-md px-2.5 py-1.5 text-sm outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 ${
          homeMode === mode ? "bg-zinc-800 text-zinc-100" : "text-zinc-300 hover:bg-zinc-900"
        }`}
      >
        <Icon size={15} aria-hidden /> {label}
      </button>
    </Tooltip>
  );
  return (
    <aside aria-label="Sidebar" className="flex h-full min-h-0 flex-col bg-zinc-950">
      <nav className="space-y-0.5 p-2">
        {navItem("new-task", "New task", ListTodo)}
        {navItem("repositories", "Repository", FolderGit2)}
      </nav>
      <div className="min-h-0 flex-1 overflow-y-auto px-2 py-1">
        {repositories.length === 0 ? (
          <p className="px-2.5 py-3 text-xs text-zinc-500">No repositories yet. Add one to get started.</p>
        ) : (
          <ul aria-label="Workspaces" className="space-y-0.5">
            {rows.map(({ workspace, label, repository }) => (
              <li key={workspace.id}>
                <button
                  type="button"
                  aria-current={workspace.id === activeWorkspaceId ? "true" : undefined}
                  onClick={() => onSelectWorkspace(workspace.id)}
                  className={`flex w-full flex-col rounded-md px-2.5 py-1.5 text-left outline-none focus-visible:ring-2 focus-visible:ring-zinc-500 ${
                    workspace.id === activeWorkspaceId ? "bg-zinc-800" : "hover:bg-zinc-900"
                  }`}
                >
                  <span className="flex items-center gap-1.5 truncate text-sm text-zinc-100">
                    <GitBranch size={13} aria-hidden className="shrink-0 text-zinc-500" />
                    {label}
                  </span>
                  <span className="truncate pl-5 text-xs text-zinc-500">{repository}</span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
      <footer className="border-t border-zinc-800 p-2">
        <Tooltip content="Settings" command="settingsOpen">
          <Button variant="ghost" size="sm" aria-label="Settings" onClick={onOpenSettings}>
            <Settings size={14} aria-hidden /> Settings
          </Button>
        </Tooltip>
      </footer>
    </aside>
  );
}
