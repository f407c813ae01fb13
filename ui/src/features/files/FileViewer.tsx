// One workspace file, read-only: its lines with numbers, each coloured by Prism in the file's
// language once that grammar has loaded (escaped plain text until then, or without a language).
// Only the lines in view are in the page.
import { useVirtualizer } from "@tanstack/react-virtual";
import { FileText, X } from "lucide-react";
import { memo, useEffect, useMemo, useRef, useState } from "react";
import { Button } from "../../components/Button";
import { highlightText, loadLanguage } from "../../lib/highlight/highlight";
import { languageOfPath } from "../../lib/markdown/messageText";
import "../../lib/highlight/prism-theme.css";
import { gutterWidth, splitLines } from "./fileView";

export interface FileViewerProps {
  path: string | null;
  content: string | null;
  isLoading?: boolean;
  error?: string | null;
  onClose: () => void;
}

export function FileViewer({ path, content, isLoading = false, error = null, onClose }: FileViewerProps) {
  if (!path) return <p className="m-auto p-6 text-sm text-zinc-500">Select a file to view its contents.</p>;
  let body: React.ReactNode;
  if (error) body = <p className="p-3 text-sm break-words text-red-400">{error}</p>;
  else if (content !== null) body = <FileLines path={path} content={content} />;
  else if (isLoading) body = <p className="p-3 text-sm text-zinc-500">{`Loading ${path}…`}</p>;
  else body = <p className="p-3 text-sm text-zinc-500">No content available.</p>;
  return (
    <section aria-label="File viewer" className="flex h-full min-h-0 flex-col bg-zinc-950">
      <header className="flex h-10 shrink-0 items-center gap-2 border-b border-zinc-800 px-3">
        <FileText size={13} aria-hidden className="shrink-0 text-zinc-500" />
        <span title={path} className="min-w-0 flex-1 truncate font-mono text-xs text-zinc-300">
          {path}
        </span>
        <Button size="icon" variant="ghost" aria-label="Close file" onClick={onClose}>
          <X size={14} aria-hidden />
        </Button>
      </header>
      {body}
    </section>
  );
}

const LINE_HEIGHT = 20;

function FileLines({ path, content }: { path: string; content: string }) {
  const language = languageOfPath(path);
  const [grammarReady, setGrammarReady] = useState(0);
  useEffect(() => {
    if (!language) return undefined;
    let current = true;
    void loadLanguage(language).then((loaded) => current && loaded && setGrammarReady((count) => count + 1));
    return () => {
      current = false;
    };
  }, [language]);
  const lines = useMemo(() => splitLines(content), [content]);
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: lines.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => LINE_HEIGHT,
    overscan: 30,
  });
  const gutter = `${gutterWidth(lines.length)}ch`;
  return (
    <div ref={scroller} data-testid="file-lines" className="prism-code min-h-0 flex-1 overflow-auto py-2 font-mono text-[13px] text-zinc-200" style={{ tabSize: 2 }}>
      <div className="relative w-full" style={{ height: virtualizer.getTotalSize() }}>
        {virtualizer.getVirtualItems().map((row) => (
          <div
            key={row.key}
            ref={virtualizer.measureElement}
            data-index={row.index}
            data-line={row.index + 1}
            className="absolute inset-x-0 top-0 flex"
            style={{ transform: `translateY(${row.start}px)` }}
          >
            <span aria-hidden className="shrink-0 pr-3 text-right text-zinc-600 select-none" style={{ width: gutter, boxSizing: "content-box", paddingLeft: 8 }}>
              {row.index + 1}
            </span>
            <Line text={lines[row.index]} language={language} ready={grammarReady} />
          </div>
        ))}
      </div>
    </div>
  );
}

const Line = memo(function Line({ text, language }: { text: string; language: string | null; ready: number }) {
  return <code className="min-w-0 flex-1 pr-3 leading-5 break-all whitespace-pre-wrap" dangerouslySetInnerHTML={{ __html: highlightText(text, language) || "\u200b" }} />;
});
