// The conversation of the active workspace. Its transcript arrives with the thread store.
import type { WorkspaceInfo } from "../../bridge/types";

export function ThreadView({ workspace }: { workspace: WorkspaceInfo }) {
  return (
    <section aria-label="Thread" className="flex min-h-0 flex-1 flex-col items-center justify-center gap-1 p-6 text-center">
      <p className="text-sm text-zinc-300">{workspace.name}</p>
      <p className="font-mono text-xs text-zinc-500">{workspace.path}</p>
      <p className="mt-3 text-xs text-zinc-500">No messages yet.</p>
    </section>
  );
}
