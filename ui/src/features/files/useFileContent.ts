// The open file's content: read whenever the workspace, the file or `version` (a refresh after the
// agent's work) changes. An answer for an earlier selection is dropped; a failure shows its text.
import { useEffect, useRef, useState } from "react";
import { readWorkspaceFile } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";

export interface FileContent {
  content: string | null;
  isLoading: boolean;
  error: string | null;
}

const NOTHING: FileContent = { content: null, isLoading: false, error: null };

export function useFileContent(workspaceId: string | null, path: string | null, version = 0): FileContent {
  const [state, setState] = useState<FileContent>(NOTHING);
  const shown = useRef<string | null>(null);
  useEffect(() => {
    const key = `${workspaceId}\n${path}`;
    const sameFile = shown.current === key;
    shown.current = key;
    if (!path || !workspaceId) {
      setState(NOTHING);
      return undefined;
    }
    let current = true;
    // Reading the same file again keeps its text on screen until the new one arrives.
    setState((before) => (sameFile && before.content !== null ? { ...before, isLoading: true } : { content: null, isLoading: true, error: null }));
    readWorkspaceFile(workspaceId, path).then(
      (file) => current && setState({ content: typeof file?.content === "string" ? file.content : null, isLoading: false, error: null }),
      (error) => current && setState({ content: null, isLoading: false, error: errorText(error) }),
    );
    return () => {
      current = false;
    };
  }, [path, workspaceId, version]);
  return state;
}
