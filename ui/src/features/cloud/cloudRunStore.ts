// The cloud-run label store: per cloud task, the run's events in arrival order, the progress label they give
// and the pull request's address. Events are deduplicated by their JSON text (live events may arrive before
// or after the history), and a follow-up added locally is not shown again when the service echoes it.

export type CloudRunEvent = Record<string, unknown> & { taskId?: string; type?: string; ts?: string };

export interface CloudRunEntry {
  label: string | null;
  prUrl: string | null;
  events: CloudRunEvent[];
}

const EMPTY: CloudRunEntry = { label: null, prUrl: null, events: [] };
const ECHO_WINDOW_MS = 5000;
const PHASE_LABELS: Record<string, string> = { planning: "Planning", executing: "Executing", reviewing: "Reviewing", follow_up: "Follow-up" };

const str = (value: unknown) => (typeof value === "string" ? value : "");

// The entry after one event: its label and address by the event's type.
export function applyEvent(entry: CloudRunEntry, event: CloudRunEvent): CloudRunEntry {
  const next: CloudRunEntry = { ...entry, events: [...entry.events, event] };
  switch (event.type) {
    case "run.status": {
      const status = str(event.status);
      if (status === "queued") next.label = "Queued";
      else if (status === "running") next.label = entry.label ?? "Working";
      else if (status === "finished") next.label = entry.prUrl ? "PR ready" : "Done";
      else if (status === "failed") next.label = "Failed";
      break;
    }
    case "run.sandbox":
      next.label = "Starting";
      break;
    case "run.branch":
      next.label = "Branching";
      break;
    case "agent.turn":
      next.label = PHASE_LABELS[str(event.phase)] ?? "Working";
      break;
    case "run.pr":
      next.label = "PR ready";
      next.prUrl = str(event.url) || entry.prUrl;
      break;
    case "user.message":
      next.label = "Follow-up";
      break;
  }
  return next;
}

const timeOf = (event: CloudRunEvent) => Date.parse(str(event.ts));

// Whether `event` adds nothing: the same JSON text is stored, or it is a follow-up whose text was stored
// less than 5 s apart (the local copy and the service's echo).
export function isDuplicate(entry: CloudRunEntry, event: CloudRunEvent): boolean {
  const text = JSON.stringify(event);
  if (entry.events.some((stored) => JSON.stringify(stored) === text)) return true;
  if (event.type !== "user.message") return false;
  const at = timeOf(event);
  return entry.events.some(
    (stored) => stored.type === "user.message" && stored.text === event.text && Math.abs(timeOf(stored) - at) < ECHO_WINDOW_MS,
  );
}

export function addEvent(entry: CloudRunEntry, event: CloudRunEvent): CloudRunEntry {
  return isDuplicate(entry, event) ? entry : applyEvent(entry, event);
}

// Merges loaded history: new events are added, then everything is ordered by time (events whose times do
// not parse or are equal keep their order) and the entry is rebuilt from them.
export function mergeHistory(entry: CloudRunEntry, history: CloudRunEvent[]): CloudRunEntry {
  const known = new Set(entry.events.map((event) => JSON.stringify(event)));
  const added = history.filter((event) => {
    const text = JSON.stringify(event);
    if (known.has(text)) return false;
    known.add(text);
    return true;
  });
  if (added.length === 0) return entry;
  const all = [...entry.events, ...added]
    .map((event, index) => ({ event, index, at: timeOf(event) }))
    .sort((a, b) => (Number.isFinite(a.at) && Number.isFinite(b.at) && a.at !== b.at ? a.at - b.at : a.index - b.index))
    .map((item) => item.event);
  return all.reduce(applyEvent, EMPTY);
}

// One store per window: entries by task id, with listeners told of every change.
export class CloudRunStore {
  private entries = new Map<string, CloudRunEntry>();
  private listeners = new Set<() => void>();

  get(taskId: string): CloudRunEntry {
    return this.entries.get(taskId) ?? EMPTY;
  }

  add(taskId: string, event: CloudRunEvent): boolean {
    const before = this.get(taskId);
    const after = addEvent(before, event);
    if (after === before) return false;
    this.set(taskId, after);
    return true;
  }

  merge(taskId: string, history: CloudRunEvent[]): void {
    const before = this.get(taskId);
    const after = mergeHistory(before, history);
    if (after !== before) this.set(taskId, after);
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  private set(taskId: string, entry: CloudRunEntry) {
    this.entries.set(taskId, entry);
    for (const listener of this.listeners) listener();
  }
}
