// What the rest of the page may use of the sidebar: the column, the workspace list it shows, the new
// branch dialog with its first name, and the stores the new-task flow writes.
export { Sidebar, type HomeMode, type SidebarProps } from "./Sidebar";
export { useWorkspaceList, type WorkspaceList } from "./useWorkspaceList";
export { NewBranchDialog } from "./NewBranchDialog";
export { initialBranchName } from "./branchName";
export { pendingWork, refreshTaskTitles } from "./sidebarStores";
