// What every row needs to open file links.
import type { MouseEvent } from "react";

export interface FileLinkHandlers {
  onOpenFileLink?: (path: string) => void;
  onOpenFileLinkMenu?: (event: MouseEvent, path: string) => void;
}
