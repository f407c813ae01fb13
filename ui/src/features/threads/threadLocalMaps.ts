// The three small maps kept in local storage beside the thread store: names the user gave threads,
// pinned threads, and the last message activity per thread. Keys join the workspace id, a colon and
// the thread id (the activity map is nested by workspace instead).

export const CUSTOM_NAMES_KEY = "korvanth.threadCustomNames";
export const PINNED_KEY = "korvanth.pinnedThreads";
export const LAST_ACTIVITY_KEY = "korvanth.threadLastUserActivity";
export const PIN_LIMIT = 5;

export const threadKey = (workspaceId: string, threadId: string) => `${workspaceId}:${threadId}`;

// Unreadable or non-object contents count as empty.
export function readMap<T>(key: string): Record<string, T> {
  try {
    const parsed: unknown = JSON.parse(localStorage.getItem(key) ?? "{}");
    return typeof parsed === "object" && parsed !== null && !Array.isArray(parsed) ? (parsed as Record<string, T>) : {};
  } catch {
    return {};
  }
}

export function writeMap(key: string, value: object) {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // A full or blocked storage only loses the convenience.
  }
}
