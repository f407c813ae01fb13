// What the page keeps from one start of Korvanth to the next: pinned and renamed threads, the active workspace,
// panel sizes, choices. Korvanth serves the page at a new address at every start, and a browser keeps its storage
// per address, so these live in the program's data folder instead: read once before the page draws
// (loadPageStorage), served from memory, and written back shortly after each change, in order. A page outside the
// program (no token: a development server, the unit tests) keeps them in memory only. Never for a secret.
import { subscribeAppStopping, subscribePageStorageChanged } from "../bridge/events";
import { isInsideShell, loadPageStorage as loadKept, savePageStorage, type PageStorageAnswer } from "../bridge/shell";

interface PageStorageChange {
  changes: Record<string, string | null>;
  from: string;
}

// How long writes gather before they go to the program, and how long the page waits for its old address's frame.
const SAVE_DELAY_MS = 300;
const CARRY_OVER_WAIT_MS = 5000;
const CARRY_OVER_MESSAGE = "korvanth-carry-over";
const CARRY_OVER_KEPT = "korvanth-carry-over-kept";

const values = new Map<string, string>();
const pending = new Map<string, string | null>();
const listeners = new Set<(key: string) => void>();
// This page's own name in the program's change events, so that it skips its own writes.
const writer = Math.random().toString(36).slice(2) + Date.now().toString(36);
let backed = false;
let saveTimer: ReturnType<typeof setTimeout> | null = null;
let saving: Promise<void> = Promise.resolve();

// The stored text, or null when there is none.
export function readStorage(key: string): string | null {
  return values.get(key) ?? null;
}

// Stores `value` under `key`; null removes it.
export function writeStorage(key: string, value: string | null): void {
  if ((values.get(key) ?? null) === value) return;
  if (value === null) values.delete(key);
  else values.set(key, value);
  if (!backed) return;
  pending.set(key, value);
  if (saveTimer === null) saveTimer = setTimeout(flushStorage, SAVE_DELAY_MS);
}

// Every kept text by key: what this page would write if it kept nothing else.
export function storedEntries(): Record<string, string> {
  return Object.fromEntries(values);
}

// Removes every kept text, as separate writes (a page starting afresh, the tests).
export function clearStorage(): void {
  for (const key of [...values.keys()]) writeStorage(key, null);
}

// The Storage-like face of the same texts, for code written against getItem and setItem.
export const pageStorage = {
  getItem: readStorage,
  setItem: (key: string, value: string) => writeStorage(key, value),
  removeItem: (key: string) => writeStorage(key, null),
};

// Calls `listener` with each key another page of this program changed (a second tab, the other window).
export function onStorageChanged(listener: (key: string) => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// Sends the writes not yet sent; `keepalive` for the last one, as the page goes away.
export function flushStorage(keepalive = false): Promise<void> {
  if (saveTimer !== null) clearTimeout(saveTimer);
  saveTimer = null;
  if (pending.size === 0) return saving;
  const changes = Object.fromEntries(pending);
  pending.clear();
  // One save at a time, in order: a later write never lands before an earlier one.
  saving = saving.then(() =>
    savePageStorage(changes, null, writer, keepalive).then(
      () => undefined,
      (error: unknown) => {
        console.error("[storage] the page's choices were not kept:", error);
        // Sent again with the next save, unless written anew meanwhile.
        for (const [key, value] of Object.entries(changes)) if (!pending.has(key)) pending.set(key, value);
      },
    ),
  );
  return saving;
}

// Reads what the program keeps for the page, before the page draws. The first start after the page's address began
// to change takes over what the browser kept at the old fixed address (and at this one), once.
export async function loadPageStorage(win: Window = window): Promise<void> {
  if (!isInsideShell(win)) return;
  let answer: PageStorageAnswer;
  try {
    answer = await loadKept();
  } catch (error) {
    console.error("[storage] the page's choices could not be read:", error);
    return;
  }
  for (const [key, value] of Object.entries(answer.values ?? {})) {
    if (typeof value === "string") values.set(key, value);
  }
  backed = true;
  win.addEventListener("pagehide", () => void flushStorage(true));
  subscribePageStorageChanged(takeOthersChanges);
  subscribeAppStopping(() => void flushStorage());
  if (!answer.carriedOver) await carryOver(win, answer.carryOverFrom);
}

function takeOthersChanges(change: PageStorageChange) {
  if (!change || change.from === writer || typeof change.changes !== "object") return;
  for (const [key, value] of Object.entries(change.changes)) {
    if (pending.has(key)) continue; // this page's own newer write wins
    if (typeof value === "string") values.set(key, value);
    else values.delete(key);
    for (const listener of [...listeners]) listener(key);
  }
}

// Moves what the browser kept for the page into the program: this address's own storage, and the old fixed
// address's through a frame of that address (which hands over its storage and nothing else). Values already kept
// by the program win. Marked done only once everything asked for has come.
async function carryOver(win: Window, from: string | null): Promise<void> {
  const found = new Map<string, string>();
  const own = ownStorage(win);
  const old = from ? await storageOf(win, from) : new Map<string, string>();
  if (old === null) return; // the old address did not answer: tried again at the next start
  for (const source of [own, old]) {
    for (const [key, value] of source) if (!found.has(key)) found.set(key, value);
  }
  const changes: Record<string, string> = {};
  for (const [key, value] of found) {
    if (values.has(key)) continue;
    values.set(key, value);
    changes[key] = value;
  }
  try {
    await savePageStorage(changes, true, writer);
  } catch (error) {
    console.error("[storage] the page's earlier choices could not be taken over:", error);
    return;
  }
  try {
    win.localStorage.clear();
  } catch {
    // Nothing to clear where storage is refused.
  }
}

function ownStorage(win: Window): Map<string, string> {
  const found = new Map<string, string>();
  try {
    for (let i = 0; i < win.localStorage.length; i += 1) {
      const key = win.localStorage.key(i);
      const value = key === null ? null : win.localStorage.getItem(key);
      if (key !== null && value !== null) found.set(key, value);
    }
  } catch {
    // Storage refused: nothing to take.
  }
  return found;
}

// What the page kept at `origin` (http://127.0.0.1:PORT), from a hidden frame of that address; null when it did
// not answer in time.
function storageOf(win: Window, origin: string): Promise<Map<string, string> | null> {
  return new Promise((resolve) => {
    const frame = win.document.createElement("iframe");
    frame.hidden = true;
    frame.title = "carry-over";
    const finish = (found: Map<string, string> | null) => {
      win.clearTimeout(timer);
      win.removeEventListener("message", onMessage);
      if (found !== null) frame.contentWindow?.postMessage(CARRY_OVER_KEPT, origin);
      // Removed a moment later, so that the frame has its message before it goes.
      win.setTimeout(() => frame.remove(), 1000);
      resolve(found);
    };
    const onMessage = (event: MessageEvent) => {
      if (event.origin !== origin || event.source !== frame.contentWindow) return;
      const data = event.data as { type?: unknown; values?: unknown } | null;
      if (!data || data.type !== CARRY_OVER_MESSAGE || typeof data.values !== "object" || data.values === null) return;
      const found = new Map<string, string>();
      for (const [key, value] of Object.entries(data.values as Record<string, unknown>)) {
        if (typeof value === "string") found.set(key, value);
      }
      finish(found);
    };
    const timer = win.setTimeout(() => finish(null), CARRY_OVER_WAIT_MS);
    win.addEventListener("message", onMessage);
    frame.src = `${origin}/carry-over.html?to=${encodeURIComponent(win.location.origin)}`;
    win.document.body.appendChild(frame);
  });
}
