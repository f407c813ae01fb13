// One workspace file, read-only.
import { X } from "lucide-react";
import { Button } from "../../components/Button";

export function FileViewer({ path, content, onClose }: { path: string; content: string | null; onClose: () => void }) {
  return (
    <section aria-label="File viewer" className="flex h-full min-h-0 flex-col bg-zinc-950">
      <header className="flex h-10 shrink-0 items-center justify-between gap-2 border-b border-zinc-800 px-3">
        <span className="truncate font-mono text-xs text-zinc-300">{path}</span>
        <Button size="icon" variant="ghost" aria-label="Close file" onClick={onClose}>
          <X size={14} aria-hidden />
        </Button>
      </header>
      <pre className="min-h-0 flex-1 overflow-auto p-3 font-mono text-xs leading-5 text-zinc-300">{content ?? ""}</pre>
    </section>
  );
}
