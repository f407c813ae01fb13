// A unified diff with old and new line numbers, its lines coloured in the file's language once the
// language module has loaded.
import { memo, useEffect, useMemo, useState } from "react";
import { highlightText, loadLanguage } from "../../lib/highlight/highlight";
import { changeLines } from "../../lib/markdown/messageText";
import "../../lib/highlight/prism-theme.css";

const LINE_STYLE = {
  add: "bg-emerald-500/10",
  del: "bg-red-500/10",
  context: "",
  hunk: "bg-sky-500/5 text-sky-300/80",
  meta: "text-zinc-500",
} as const;

const MARK = { add: "+", del: "-", context: " ", hunk: "", meta: "" } as const;

export const DiffBlock = memo(function DiffBlock({ diff, language, kind }: { diff: string; language: string | null; kind?: string }) {
  const lines = useMemo(() => changeLines(diff, kind), [diff, kind]);
  const [, setLoaded] = useState(0);
  useEffect(() => {
    let live = true;
    if (language) void loadLanguage(language).then((ok) => live && ok && setLoaded((count) => count + 1));
    return () => {
      live = false;
    };
  }, [language]);
  if (!lines.length) return null;
  return (
    <div className="overflow-x-auto rounded border border-zinc-800 bg-zinc-950/80 font-mono text-[11px] leading-[1.55]" data-diff>
      <table className="w-full border-collapse">
        <tbody>
          {lines.map((line, index) => (
            <tr key={index} className={LINE_STYLE[line.type]} data-line={line.type}>
              <td className="w-8 border-r border-zinc-800 px-1.5 text-right text-zinc-600 select-none">{line.oldLine ?? ""}</td>
              <td className="w-8 border-r border-zinc-800 px-1.5 text-right text-zinc-600 select-none">{line.newLine ?? ""}</td>
              <td className={`w-4 pl-1.5 select-none ${line.type === "add" ? "text-emerald-400" : line.type === "del" ? "text-red-400" : "text-zinc-600"}`}>{MARK[line.type]}</td>
              {line.type === "hunk" || line.type === "meta" ? (
                <td className="pr-3 whitespace-pre">{line.text}</td>
              ) : (
                <td className="prism-code pr-3 whitespace-pre text-zinc-200" dangerouslySetInnerHTML={{ __html: highlightText(line.text, language) }} />
              )}
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
});
