// The floor of opening a stored thread: the same stored thread fetched, parsed and drawn as each
// item's plain text in a stock virtualised list (@tanstack/react-virtual under React), opened at its end. Built into one script by plainListBundle.ts and run in a page of the
// page's own origin; `openPlainList` answers the milliseconds until the newest item is painted.
import { createElement as h, useLayoutEffect, useRef } from "react";
import { createRoot } from "react-dom/client";
import { useVirtualizer } from "@tanstack/react-virtual";

interface Row {
  id: string;
  text: string;
}

function plainText(item: Record<string, unknown>): string {
  const parts = ["text", "summary", "content", "title", "detail", "output"].map((key) => item[key]).filter((value) => typeof value === "string" && value);
  return parts.join("\n\n");
}

function PlainList({ rows }: { rows: Row[] }) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtualizer = useVirtualizer({
    count: rows.length,
    getScrollElement: () => scroller.current,
    estimateSize: () => 60,
    overscan: 3,
    getItemKey: (index) => rows[index].id,
    initialOffset: () => rows.length * 400,
    useFlushSync: false,
  });
  useLayoutEffect(() => virtualizer.scrollToIndex(rows.length - 1, { align: "end" }), [virtualizer, rows.length]);
  return h(
    "section",
    { ref: scroller, style: { height: "100%", overflowY: "auto" } },
    h(
      "div",
      { style: { position: "relative", maxWidth: 768, margin: "0 auto", height: virtualizer.getTotalSize() } },
      virtualizer.getVirtualItems().map((row) =>
        h(
          "div",
          {
            key: row.key,
            ref: virtualizer.measureElement,
            "data-index": row.index,
            "data-plain-id": rows[row.index].id,
            style: { position: "absolute", top: 0, left: 0, width: "100%", transform: `translateY(${row.start}px)`, whiteSpace: "pre-wrap", paddingBottom: 12, fontSize: 14 },
          },
          rows[row.index].text,
        ),
      ),
    ),
  );
}

async function openPlainList(token: string, workspaceId: string, lastId: string): Promise<number> {
  const start = performance.now();
  const response = await fetch(`${location.origin}/invoke/db_branch_history`, {
    method: "POST",
    headers: { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
    body: JSON.stringify({ workspaceId }),
  });
  const answer = JSON.parse(await response.text()) as { sessions: { messages: { itemId: string; payloadJson: unknown }[] }[] };
  // The program answers each item parsed; a stand-in may answer its JSON text.
  const payload = (value: unknown) => (typeof value === "string" ? JSON.parse(value) : value) as Record<string, unknown>;
  const rows = answer.sessions[0].messages.map((row) => ({ id: row.itemId, text: plainText(payload(row.payloadJson)) }));
  const host = document.createElement("div");
  host.style.cssText = "position:fixed;inset:0;background:#111;color:#ddd;z-index:10";
  document.body.append(host);
  createRoot(host).render(h(PlainList, { rows }));
  return new Promise((done) => {
    const check = () => {
      if (document.querySelector(`[data-plain-id="${lastId}"]`)) requestAnimationFrame(() => done(performance.now() - start));
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
  });
}

(window as unknown as { openPlainList: typeof openPlainList }).openPlainList = openPlainList;
