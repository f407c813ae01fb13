// The three small maps the page keeps (lib/storage) beside the thread store: names the user gave threads,
// pinned threads, and the last message activity per thread. Keys join the workspace id, a colon and
// the thread id (the activity map is nested by workspace instead).

import { readStorage, writeStorage } from "../../lib/storage";

export const CUSTOM_NAMES_KEY = "korvanth.threadCustomNames";
export const PINNED_KEY = "korvanth.pinnedThreads";
export const LAST_ACTIVITY_KEY = "korvanth.threadLastUserActivity";
export const PIN_LIMIT = 5;

export const threadKey = (workspaceId: string, threadId: string) => `${workspaceId}:${threadId}`;

// Unreadable or non-object contents count as empty.
export function readMap<T>(key: string): Record<string, T> {
  try {
    const parsed: unknown = JSON.parse(readStorage(key) ?? "{}");
    return typeof parsed === "object" && parsed !== null && !Array.isArray(parsed) ? (parsed as Record<string, T>) : {};
  } catch {
    return {};
  }
}

export function writeMap(key: string, value: object) {
  writeStorage(key, JSON.stringify(value));
}
