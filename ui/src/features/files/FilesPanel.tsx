// The "Files" tab: the workspace's files as a tree (closed folders first, chains of single folders in
// one row, only the rows in view in the page) under a filter field. A file row opens the file; its
// context menu opens it in another application.
import { hotkeysCoreFeature, selectionFeature, syncDataLoaderFeature } from "@headless-tree/core";
import { useTree } from "@headless-tree/react";
import { useVirtualizer } from "@tanstack/react-virtual";
import { ChevronDown, ChevronRight, FileCode2, FileJson, FileText, Folder, FolderOpen } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from "react";
import { openWorkspaceIn } from "../../bridge/commands";
import { popupContextMenu, revealPath } from "../../bridge/shell";
import { buildTree, filterMatches, keptOpenFolders, ROOT_ID, skeletonWidth, treeId, type TreeNode } from "./fileTree";

export interface FilesPanelProps {
  workspacePath: string;
  files: string[];
  isLoading: boolean;
  onSelectFile: (path: string) => void;
}

// The applications of a file's "Open in" menu; the first one shows the file in the file manager.
export const OPEN_IN_APPS: Array<{ id: string; label: string; app: string | null }> = [
  { id: "finder", label: "Show in Files", app: null },
  { id: "vscode", label: "VS Code", app: "Visual Studio Code" },
  { id: "cursor", label: "Cursor", app: "Cursor" },
  { id: "zed", label: "Zed", app: "Zed" },
  { id: "xcode", label: "Xcode", app: "Xcode" },
];

const ROW_HEIGHT = 24;

export function FilesPanel({ workspacePath, files, isLoading, onSelectFile }: FilesPanelProps) {
  if (isLoading && files.length === 0)
    return (
      <div aria-label="Loading files" className="flex flex-col gap-2 p-3">
        {Array.from({ length: 8 }, (_, n) => (
          <div key={n} className="h-3 animate-pulse rounded bg-zinc-800" style={{ width: skeletonWidth(n) }} />
        ))}
      </div>
    );
  if (files.length === 0) return <p className="m-auto p-6 text-sm text-zinc-500">No files available.</p>;
  return <FileTree workspacePath={workspacePath} files={files} onSelectFile={onSelectFile} />;
}

function FileTree({ workspacePath, files, onSelectFile }: Omit<FilesPanelProps, "isLoading">) {
  // The polled list keeps its identity while it is unchanged, so the tree is built once per change.
  const nodes = useMemo(() => buildTree(files), [files]);
  const [expanded, setExpanded] = useState<string[]>([]);
  const [focused, setFocused] = useState<string | null>(null);
  const [filter, setFilter] = useState("");
  const matches = useMemo(() => filterMatches(nodes, filter), [nodes, filter]);
  const matchSet = useMemo(() => new Set(matches.files), [matches]);

  // A new list keeps the folders that were open and still exist.
  const firstList = useRef(true);
  useEffect(() => {
    if (firstList.current) {
      firstList.current = false;
      return;
    }
    setExpanded((current) => keptOpenFolders(current, nodes));
  }, [nodes]);

  // A filter opens the folders that hold its matches and moves the focus to the first one.
  useEffect(() => {
    if (!filter.trim()) return;
    setExpanded((current) => [...new Set([...current, ...matches.folders])]);
    if (matches.files.length > 0) setFocused(matches.files[0]);
  }, [matches, filter]);

  const tree = useTree<TreeNode>({
    rootItemId: ROOT_ID,
    getItemName: (item) => item.getItemData().name,
    isItemFolder: (item) => item.getItemData().isFolder,
    dataLoader: {
      getItem: (id) => nodes.get(id) ?? { id, name: id, isFolder: false, children: [] },
      getChildren: (id) => nodes.get(id)?.children ?? [],
    },
    state: { expandedItems: expanded, focusedItem: focused, selectedItems: focused ? [focused] : [] },
    setExpandedItems: setExpanded,
    setFocusedItem: setFocused,
    onPrimaryAction: (item) => {
      if (!item.isFolder()) onSelectFile(item.getId());
    },
    indent: 12,
    features: [syncDataLoaderFeature, selectionFeature, hotkeysCoreFeature],
  });
  useEffect(() => tree.rebuildTree(), [nodes, expanded, tree]);

  const items = tree.getItems();
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({ count: items.length, getScrollElement: () => scroller.current, estimateSize: () => ROW_HEIGHT, overscan: 20 });
  const focusedIndex = items.findIndex((item) => item.getId() === focused);
  useEffect(() => {
    if (focusedIndex >= 0) virtualizer.scrollToIndex(focusedIndex, { align: "auto" });
  }, [focusedIndex, virtualizer]);

  const moveBetweenMatches = (step: 1 | -1) => {
    if (matches.files.length === 0) return;
    const at = focused ? matches.files.indexOf(focused) : -1;
    setFocused(matches.files[(at + step + matches.files.length) % matches.files.length]);
  };
  const onFilterKey = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key === "Escape") {
      event.preventDefault();
      setFilter("");
    } else if (event.key === "ArrowDown" || event.key === "ArrowUp") {
      event.preventDefault();
      moveBetweenMatches(event.key === "ArrowDown" ? 1 : -1);
    } else if (event.key === "Enter" && focused && matchSet.has(focused)) {
      event.preventDefault();
      onSelectFile(focused);
    }
  };
  const onFileMenu = (event: MouseEvent, path: string) => {
    event.preventDefault();
    const absolute = `${workspacePath.replace(/\/+$/, "")}/${path}`;
    popupContextMenu(
      OPEN_IN_APPS.map((entry) => ({
        text: entry.app ? `Open in ${entry.label}` : entry.label,
        action: () => void (entry.app ? openWorkspaceIn(absolute, entry.app) : revealPath(absolute)).catch(() => undefined),
      })),
      { x: event.clientX, y: event.clientY },
    );
  };

  return (
    <div className="flex min-h-0 flex-1 flex-col">
      <div className="shrink-0 border-b border-zinc-800 p-2">
        <input
          type="text"
          value={filter}
          placeholder="Filter files"
          aria-label="Filter files"
          onChange={(event) => setFilter(event.target.value)}
          onKeyDown={onFilterKey}
          className="h-7 w-full rounded-md border border-zinc-800 bg-zinc-900 px-2 text-xs text-zinc-100 outline-none placeholder:text-zinc-500 focus:border-zinc-600"
        />
      </div>
      <div ref={scroller} className="min-h-0 flex-1 overflow-y-auto py-1">
        <div {...tree.getContainerProps()} id={treeId(workspacePath)} aria-label="Files" className="relative w-full outline-none" style={{ height: virtualizer.getTotalSize() }}>
          {virtualizer.getVirtualItems().map((row) => {
            const item = items[row.index];
            const node = item.getItemData();
            const level = item.getItemMeta().level;
            const isMatch = matchSet.has(node.id);
            return (
              <button
                {...item.getProps()}
                key={node.id}
                type="button"
                data-path={node.id}
                onContextMenu={node.isFolder ? undefined : (event) => onFileMenu(event, node.id)}
                className={`absolute inset-x-0 top-0 flex items-center gap-1.5 pr-2 text-left text-xs outline-none ${
                  item.isFocused() ? "bg-zinc-800 text-zinc-100" : "text-zinc-300 hover:bg-zinc-900"
                } ${filter && !isMatch && !node.isFolder ? "opacity-50" : ""}`}
                style={{ height: ROW_HEIGHT, transform: `translateY(${row.start}px)`, paddingLeft: 8 + level * 12 }}
              >
                {node.isFolder ? (
                  <>
                    {item.isExpanded() ? <ChevronDown size={12} aria-hidden /> : <ChevronRight size={12} aria-hidden />}
                    {item.isExpanded() ? <FolderOpen size={13} aria-hidden className="text-sky-400" /> : <Folder size={13} aria-hidden className="text-sky-400" />}
                  </>
                ) : (
                  <>
                    <span className="w-3" />
                    <FileIcon name={node.name} />
                  </>
                )}
                <span className={`truncate ${isMatch ? "text-amber-200" : ""}`}>{node.name}</span>
              </button>
            );
          })}
        </div>
      </div>
    </div>
  );
}

const CODE = /\.(ts|tsx|js|jsx|mjs|cjs|py|rs|go|java|kt|swift|c|cc|cpp|h|hpp|rb|sh|css|scss|html)$/i;

function FileIcon({ name }: { name: string }) {
  if (/\.json$/i.test(name)) return <FileJson size={13} aria-hidden className="shrink-0 text-amber-300" />;
  if (CODE.test(name)) return <FileCode2 size={13} aria-hidden className="shrink-0 text-emerald-300" />;
  return <FileText size={13} aria-hidden className="shrink-0 text-zinc-500" />;
}
