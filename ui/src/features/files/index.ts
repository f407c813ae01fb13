// What the rest of the page may use of the files feature: the tree panel, the viewer and their loaders.
export { FilesPanel } from "./FilesPanel";
export { FileViewer } from "./FileViewer";
export { useFileContent } from "./useFileContent";
export { useWorkspaceFiles } from "./useWorkspaceFiles";
