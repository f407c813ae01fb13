// The files panel's tree, without React: nodes built from the listed paths (folders end with "/"), a
// folder whose only child is a folder shown as one row ("src/app"), the tree's id for a workspace,
// the folders to keep open when the list changes, and the paths a filter matches.
export interface TreeNode {
  id: string; // a file's path, or a folder's path ending with "/"; "" for the root
  name: string; // what the row shows
  isFolder: boolean;
  children: string[];
}

export const ROOT_ID = "";

// The tree of the paths, with chains of single-child folders folded into one row.
export function buildTree(paths: string[]): Map<string, TreeNode> {
  const nodes = new Map<string, TreeNode>([[ROOT_ID, { id: ROOT_ID, name: "", isFolder: true, children: [] }]]);
  const childSets = new Map<string, Set<string>>([[ROOT_ID, new Set()]]);
  const addChild = (parent: string, child: string) => {
    let set = childSets.get(parent);
    if (!set) childSets.set(parent, (set = new Set()));
    set.add(child);
  };
  for (const path of paths) {
    const parts = path.split("/").filter(Boolean);
    let parent = ROOT_ID;
    for (let index = 0; index < parts.length; index += 1) {
      const isFile = index === parts.length - 1;
      const id = parts.slice(0, index + 1).join("/") + (isFile ? "" : "/");
      if (!nodes.has(id)) nodes.set(id, { id, name: parts[index], isFolder: !isFile, children: [] });
      addChild(parent, id);
      parent = id;
    }
  }
  const order = (ids: Iterable<string>) =>
    [...ids].sort((a, b) => {
      const folderA = a.endsWith("/");
      const folderB = b.endsWith("/");
      if (folderA !== folderB) return folderA ? -1 : 1;
      return a.localeCompare(b);
    });
  for (const [id, set] of childSets) nodes.get(id)!.children = order(set);
  // Fold chains: a folder whose one child is a folder takes that child's children and name.
  const fold = (id: string): string => {
    const node = nodes.get(id)!;
    if (id !== ROOT_ID && node.isFolder) {
      let name = node.name;
      let current = node;
      while (current.children.length === 1 && current.children[0].endsWith("/")) {
        current = nodes.get(current.children[0])!;
        name = `${name}/${current.name}`;
      }
      if (current !== node) {
        nodes.set(current.id, { ...current, name });
        node.children = [];
        id = current.id;
      }
    }
    const target = nodes.get(id)!;
    target.children = target.children.map(fold);
    return id;
  };
  fold(ROOT_ID);
  // Only what the root reaches stays.
  const reachable = new Map<string, TreeNode>();
  const walk = (id: string) => {
    const node = nodes.get(id)!;
    reachable.set(id, node);
    for (const child of node.children) walk(child);
  };
  walk(ROOT_ID);
  return reachable;
}

// "korvanth-file-tree-" and the workspace path with each run of other characters made one "-".
export const treeId = (workspacePath: string) => `korvanth-file-tree-${workspacePath.replace(/[^A-Za-z0-9_-]+/g, "-")}`;

// Folders that stay open in a new tree: those open before that still exist in it.
export function keptOpenFolders(expanded: string[], nodes: Map<string, TreeNode>): string[] {
  return expanded.filter((id) => nodes.get(id)?.isFolder);
}

// The files whose path contains the text (any case), and the folders to open to show them.
export function filterMatches(nodes: Map<string, TreeNode>, text: string): { files: string[]; folders: string[] } {
  const needle = text.trim().toLowerCase();
  if (!needle) return { files: [], folders: [] };
  const files: string[] = [];
  const folders = new Set<string>();
  const walk = (id: string, trail: string[]) => {
    const node = nodes.get(id)!;
    for (const child of node.children) {
      const entry = nodes.get(child)!;
      if (entry.isFolder) walk(child, [...trail, child]);
      else if (child.toLowerCase().includes(needle)) {
        files.push(child);
        for (const folder of trail) folders.add(folder);
      }
    }
  };
  walk(ROOT_ID, []);
  return { files, folders: [...folders] };
}

// The n-th skeleton row's width while the first list loads.
export const skeletonWidth = (n: number) => `${68 + 3 * n}%`;
