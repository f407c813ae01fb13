// The content of the open file, read again whenever the file or the workspace changes; an answer for
// an earlier selection is dropped, and a failure shows as its text.
import { useEffect, useState } from "react";
import { readWorkspaceFile } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";

export function useFileContent(workspaceId: string | null, path: string | null): string | null {
  const [content, setContent] = useState<string | null>(null);
  useEffect(() => {
    setContent(null);
    if (!path || !workspaceId) return undefined;
    let current = true;
    readWorkspaceFile(workspaceId, path).then(
      (file) => current && setContent(file.content),
      (error) => current && setContent(errorText(error)),
    );
    return () => {
      current = false;
    };
  }, [path, workspaceId]);
  return content;
}
