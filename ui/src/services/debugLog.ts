// The debug log: every view reports through addDebugEntry; only errors, standard-error lines and
// warnings are kept, the newest 200.

import { useCallback, useMemo, useState } from "react";

export type DebugSource = "client" | "server" | "event" | "error" | "stderr";

export interface DebugEntry {
  id: string;
  timestamp: number; // milliseconds since the epoch
  source: DebugSource;
  label: string;
  payload?: unknown;
}

export const DEBUG_LOG_LIMIT = 200;

const mentionsWarning = (text: string) => text.toLowerCase().includes("warn");

export function shouldKeepDebugEntry(entry: DebugEntry): boolean {
  if (entry.source === "error" || entry.source === "stderr") return true;
  if (mentionsWarning(entry.label)) return true;
  return typeof entry.payload === "string" && mentionsWarning(entry.payload);
}

export function appendDebugEntry(entries: DebugEntry[], entry: DebugEntry): DebugEntry[] {
  if (!shouldKeepDebugEntry(entry)) return entries;
  const next = [...entries, entry];
  return next.length > DEBUG_LOG_LIMIT ? next.slice(next.length - DEBUG_LOG_LIMIT) : next;
}

// Text unchanged; any other value as JSON indented by two spaces; a value JSON cannot hold in its
// string form. An absent payload gives an empty text.
// Terminal colour and cursor codes (an agent's stderr is full of them) are dropped, raw or as JSON writes them.
export function formatDebugPayload(payload: unknown): string {
  return withoutTerminalCodes(payloadText(payload));
}

function payloadText(payload: unknown): string {
  if (payload === undefined) return "";
  if (typeof payload === "string") return payload;
  try {
    return JSON.stringify(payload, null, 2) ?? String(payload);
  } catch {
    return String(payload);
  }
}

const TERMINAL_CODES = /(?:\u001b|\\u001b)\[[0-9;?]*[ -/]*[@-~]/g;

export const withoutTerminalCodes = (text: string): string => text.replace(TERMINAL_CODES, "");

export const formatDebugTime = (timestamp: number) => new Date(timestamp).toLocaleTimeString();

export function formatDebugLog(entries: DebugEntry[], formatTime: (timestamp: number) => string = formatDebugTime): string {
  return entries
    .map((entry) =>
      [entry.source.toUpperCase(), formatTime(entry.timestamp), entry.label, formatDebugPayload(entry.payload)]
        .filter((part) => part !== "")
        .join("\n"),
    )
    .join("\n\n");
}

// "{now}-{tag}" with the tag in kebab case, e.g. "1700000000000-client-updater-error".
export function debugEntryId(source: DebugSource, label: string, now: number = Date.now()): string {
  const tag = `${source}-${label}`
    .toLowerCase()
    .replace(/[^a-z0-9]+/g, "-")
    .replace(/^-+|-+$/g, "");
  return `${now}-${tag}`;
}

export interface DebugLog {
  entries: DebugEntry[];
  addDebugEntry: (entry: DebugEntry) => void;
  copy: () => Promise<void>;
  clear: () => void;
}

export function useDebugLog(clipboard: Pick<Clipboard, "writeText"> | undefined = navigator.clipboard): DebugLog {
  const [entries, setEntries] = useState<DebugEntry[]>([]);
  const addDebugEntry = useCallback((entry: DebugEntry) => setEntries((current) => appendDebugEntry(current, entry)), []);
  const clear = useCallback(() => setEntries([]), []);
  const copy = useCallback(async () => {
    const text = formatDebugLog(entries);
    if (text && clipboard) await clipboard.writeText(text);
  }, [entries, clipboard]);
  return useMemo(() => ({ entries, addDebugEntry, copy, clear }), [entries, addDebugEntry, copy, clear]);
}
