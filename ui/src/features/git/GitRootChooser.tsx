// Which repository inside the workspace folder is its git root: a scan to a chosen depth lists the
// candidates, a folder can be picked, or the workspace folder itself used.
import { useEffect, useState } from "react";
import { listGitRoots } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { chooseFolder } from "../../bridge/shell";
import type { WorkspaceInfo } from "../../bridge/types";
import { Button } from "../../components/Button";
import { clampDepth, looksLikeMissingRepo, normalizeRoot, pickedRoot } from "./gitModel";

interface ScanState {
  repos: string[];
  isLoading: boolean;
  error: string | null;
  depth: number;
  hasScanned: boolean;
}

const INITIAL_SCAN: ScanState = { repos: [], isLoading: false, error: null, depth: 2, hasScanned: false };

export function GitRootChooser({
  workspace,
  statusError,
  onChooseRoot,
}: {
  workspace: WorkspaceInfo;
  statusError: string | null;
  onChooseRoot: (root: string | null) => Promise<void>;
}) {
  const [scan, setScan] = useState<ScanState>(INITIAL_SCAN);
  useEffect(() => setScan(INITIAL_SCAN), [workspace.id]);
  const gitRoot = workspace.settings.gitRoot;

  const runScan = async () => {
    const depth = scan.depth;
    setScan((current) => ({ ...current, isLoading: true, error: null }));
    try {
      const repos = await listGitRoots(workspace.id, depth);
      setScan((current) => ({ ...current, repos: Array.isArray(repos) ? repos : [], isLoading: false, hasScanned: true }));
    } catch (error) {
      setScan((current) => ({ ...current, repos: [], isLoading: false, error: errorText(error), hasScanned: true }));
    }
  };
  const choose = async (root: string | null) => {
    setScan((current) => ({ ...current, repos: [], hasScanned: false, error: null }));
    await onChooseRoot(root);
  };
  const pickFolder = async () => {
    const picked = await chooseFolder().catch(() => null);
    if (picked) await choose(pickedRoot(workspace.path, picked));
  };

  const shown = looksLikeMissingRepo(statusError) || scan.isLoading || scan.hasScanned || scan.error !== null || scan.repos.length > 0;
  if (!gitRoot && !shown) return null;
  return (
    <div className="flex flex-col gap-2 border-b border-zinc-800 px-3 py-2 text-xs">
      {gitRoot && (
        <div className="flex items-center gap-2 text-zinc-400">
          <span className="shrink-0">Path:</span>
          <span title={gitRoot} className="min-w-0 flex-1 truncate font-mono text-zinc-300">
            {gitRoot}
          </span>
          <Button size="sm" variant="ghost" onClick={() => void runScan()}>
            Change
          </Button>
        </div>
      )}
      {shown && (
        <section aria-label="Git root" className="flex flex-col gap-2">
          <p className="text-zinc-300">Choose a repo for this workspace.</p>
          <div className="flex flex-wrap items-center gap-2">
            <label className="flex items-center gap-1 text-zinc-400">
              Depth
              <input
                type="number"
                aria-label="Scan depth"
                min={1}
                max={6}
                value={scan.depth}
                onChange={(event) => setScan((current) => ({ ...current, depth: clampDepth(Number(event.target.value)) }))}
                className="w-12 rounded border border-zinc-700 bg-zinc-900 px-1 py-0.5 text-zinc-100"
              />
            </label>
            <Button size="sm" onClick={() => void runScan()} disabled={scan.isLoading}>
              Scan workspace
            </Button>
            <Button size="sm" variant="ghost" onClick={() => void pickFolder()}>
              Pick folder
            </Button>
            {gitRoot && (
              <Button size="sm" variant="ghost" onClick={() => void choose(null)}>
                Use workspace root
              </Button>
            )}
          </div>
          {scan.isLoading && <p className="text-zinc-500">Scanning for repositories...</p>}
          {!scan.isLoading && scan.error && <p className="text-red-400">{scan.error}</p>}
          {!scan.isLoading && !scan.error && scan.hasScanned && scan.repos.length === 0 && <p className="text-zinc-500">No repositories found.</p>}
          {scan.repos.length > 0 && (
            <ul className="flex flex-col gap-1">
              {scan.repos.map((repo) => (
                <li key={repo}>
                  <button
                    type="button"
                    onClick={() => void choose(repo)}
                    className="flex w-full items-center gap-2 rounded px-2 py-1 text-left font-mono text-zinc-300 hover:bg-zinc-800"
                  >
                    <span className="min-w-0 flex-1 truncate">{repo}</span>
                    {normalizeRoot(repo) === normalizeRoot(gitRoot) && <span className="rounded bg-zinc-700 px-1 text-[10px] text-zinc-200">Active</span>}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </section>
      )}
    </div>
  );
}
