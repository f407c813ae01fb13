// What the rest of the page may use of the git feature: the Changes panel, the hook that keeps one
// workspace's git state, and the diff records it reads.
export { GitPanel } from "./GitPanel";
export { useGitWorkspace } from "./useGitWorkspace";
export { splitPath, type DiffEntry } from "./gitModel";
