// The workspace's files; choosing one opens it in the file viewer.
import { FileText } from "lucide-react";
import { useEffect, useState } from "react";
import { listWorkspaceFiles } from "../../bridge/commands";

export function FilesPanel({ workspaceId, onOpenFile }: { workspaceId: string; onOpenFile: (path: string) => void }) {
  const [files, setFiles] = useState<string[] | null>(null);
  useEffect(() => {
    let current = true;
    setFiles(null);
    listWorkspaceFiles(workspaceId).then(
      (list) => current && setFiles(Array.isArray(list) ? list : []),
      () => current && setFiles([]),
    );
    return () => {
      current = false;
    };
  }, [workspaceId]);
  return (
    <ul aria-label="Files" className="min-h-0 flex-1 overflow-y-auto p-1 text-sm">
      {files?.map((path) => (
        <li key={path}>
          <button
            type="button"
            onClick={() => onOpenFile(path)}
            className="flex w-full items-center gap-1.5 truncate rounded px-2 py-1 text-left text-zinc-300 hover:bg-zinc-800"
          >
            <FileText size={13} aria-hidden className="shrink-0 text-zinc-500" />
            <span className="truncate">{path}</span>
          </button>
        </li>
      ))}
    </ul>
  );
}
