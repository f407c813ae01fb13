// The phone layout: one panel at a time (repositories, the thread, the changes, the review, the files or
// a file, the debug log)
// above a tab bar; the settings page replaces all of it.
import { ArrowLeft, FolderGit2, GitBranch, MessageSquare, ScrollText } from "lucide-react";
import type { RefObject } from "react";
import type { WorkspaceInfo } from "../bridge/types";
import type { ComposerSetup } from "../features/composer";
import { ThreadPane } from "./ThreadPane";
import { DebugLogPanel } from "../services/DebugLogPanel";
import type { DebugLog } from "../services/debugLog";
import { TopBar } from "./TopBar";
import type { CompactTab, PhoneGitView } from "./workbenchFrame";

const TABS: Array<{ tab: CompactTab; label: string; icon: typeof GitBranch }> = [
  { tab: "projects", label: "Repos", icon: FolderGit2 },
  { tab: "codex", label: "Codex", icon: MessageSquare },
  { tab: "git", label: "Git", icon: GitBranch },
  { tab: "log", label: "Log", icon: ScrollText },
];

export function PhoneLayout(props: {
  settingsView: React.ReactNode;
  updateToast: React.ReactNode;
  tab: CompactTab;
  onTab: (tab: CompactTab) => void;
  // The Git tab's view: the changes or the files.
  gitView: PhoneGitView;
  onGitView: (view: PhoneGitView) => void;
  sidebar: React.ReactNode;
  log: DebugLog;
  activeWorkspace: WorkspaceInfo | null;
  // The active thread's title, shown above it.
  title: string | null;
  composerRef: RefObject<HTMLTextAreaElement | null>;
  composer: ComposerSetup;
  fileViewer: React.ReactNode | null;
  onCloseFile: () => void;
  review: React.ReactNode | null;
  gitPanel: React.ReactNode;
  filesPanel: React.ReactNode;
}) {
  const { tab, activeWorkspace, gitView } = props;
  if (props.settingsView) {
    return (
      <section aria-label="Settings page" className="flex min-h-0 flex-1 flex-col">
        {props.updateToast}
        {props.settingsView}
      </section>
    );
  }
  let panel: React.ReactNode;
  if (tab === "projects") panel = props.sidebar;
  else if (tab === "log") panel = <DebugLogPanel log={props.log} />;
  else if (!activeWorkspace) panel = <p className="m-auto text-sm text-zinc-500">Choose a repository to start.</p>;
  else if (tab === "codex")
    panel = (
      <>
        <TopBar title={props.title} />
        <ThreadPane workspace={activeWorkspace} composerRef={props.composerRef} composer={props.composer} />
      </>
    );
  else if (props.fileViewer)
    panel = (
      <>
        <button type="button" onClick={props.onCloseFile} className="flex h-10 items-center gap-1.5 border-b border-zinc-800 px-3 text-sm text-zinc-300">
          <ArrowLeft size={14} aria-hidden /> Back
        </button>
        {props.fileViewer}
      </>
    );
  else if (props.review) panel = props.review;
  else
    panel = (
      <>
        <div role="tablist" aria-label="Git views" className="flex h-9 shrink-0 border-b border-zinc-800 text-xs">
          {(["changes", "files"] as const).map((view) => (
            <button
              key={view}
              type="button"
              role="tab"
              aria-selected={gitView === view}
              onClick={() => props.onGitView(view)}
              className={`flex-1 ${gitView === view ? "text-zinc-100" : "text-zinc-500"}`}
            >
              {view === "changes" ? "Changes" : "Files"}
            </button>
          ))}
        </div>
        {gitView === "changes" ? props.gitPanel : props.filesPanel}
      </>
    );
  return (
    <>
      {props.updateToast}
      <div className="flex min-h-0 flex-1 flex-col">{panel}</div>
      <nav aria-label="Tabs" className="phone-tab-bar flex h-14 shrink-0 border-t border-zinc-800 bg-zinc-950">
        {TABS.map(({ tab: entry, label, icon: Icon }) => (
          <button
            key={entry}
            type="button"
            aria-current={tab === entry ? "page" : undefined}
            onClick={() => props.onTab(entry)}
            className={`flex flex-1 flex-col items-center justify-center gap-0.5 text-[11px] ${tab === entry ? "text-zinc-100" : "text-zinc-500"}`}
          >
            <Icon size={16} aria-hidden />
            {label}
          </button>
        ))}
      </nav>
    </>
  );
}
