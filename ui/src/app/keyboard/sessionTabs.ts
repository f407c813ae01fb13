// The session tabs of the active workspace (its threads, then its terminals) and stepping through
// them cyclically.

export interface SessionTab {
  kind: "thread" | "terminal";
  id: string;
}

// The tab after (or before) the current one; without a current tab, next takes the first and
// previous the last. Null when there are fewer than two tabs.
export function adjacentSessionTab(tabs: SessionTab[], current: SessionTab | null, direction: 1 | -1): SessionTab | null {
  if (tabs.length < 2) return null;
  const index = current ? tabs.findIndex((tab) => tab.kind === current.kind && tab.id === current.id) : -1;
  if (index < 0) return direction === 1 ? tabs[0] : tabs[tabs.length - 1];
  return tabs[(index + direction + tabs.length) % tabs.length];
}
