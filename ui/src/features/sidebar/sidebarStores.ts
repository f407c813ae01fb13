// Page-wide stores the sidebar reads: pending work entries (written by the new-task flow) and the
// refresh signal of the task-title poll. Every view that uses one re-renders when it changes.
import { useSyncExternalStore } from "react";
import type { PendingWork } from "./sidebarModel";

function store<T>(initial: T) {
  let value = initial;
  const listeners = new Set<() => void>();
  return {
    get: () => value,
    set(next: T) {
      if (next === value) return;
      value = next;
      for (const listener of [...listeners]) listener();
    },
    subscribe(listener: () => void) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
  };
}

const pending = store<PendingWork[]>([]);
const titleSignal = new Set<() => void>();

export const pendingWork = {
  upsert(entry: PendingWork) {
    const list = pending.get();
    const index = list.findIndex((item) => item.id === entry.id);
    pending.set(index < 0 ? [...list, entry] : list.map((item, at) => (at === index ? { ...item, ...entry } : item)));
  },
  update(id: string, change: Partial<PendingWork>) {
    pending.set(pending.get().map((item) => (item.id === id ? { ...item, ...change } : item)));
  },
  remove(id: string) {
    pending.set(pending.get().filter((item) => item.id !== id));
  },
};

export const refreshTaskTitles = () => titleSignal.forEach((listener) => listener());
export const onTaskTitlesRefresh = (listener: () => void) => {
  titleSignal.add(listener);
  return () => void titleSignal.delete(listener);
};

export const usePendingWork = () => useSyncExternalStore(pending.subscribe, pending.get);
