import { describe, expect, it } from "vitest";
import { CloudRunStore, addEvent, mergeHistory, type CloudRunEntry, type CloudRunEvent } from "./cloudRunStore";

const EMPTY: CloudRunEntry = { label: null, prUrl: null, events: [] };
const ev = (type: string, fields: Record<string, unknown> = {}, ts = "2026-01-01T00:00:00Z"): CloudRunEvent => ({ taskId: "t", type, ts, ...fields });
const replay = (events: CloudRunEvent[]) => events.reduce(addEvent, EMPTY);

describe("cloud run labels", () => {
  it.each([
    { events: [ev("run.status", { status: "queued" })], label: "Queued" },
    { events: [ev("run.status", { status: "running" })], label: "Working" },
    { events: [ev("run.branch", { branchName: "b" }), ev("run.status", { status: "running" }, "2026-01-01T00:00:01Z")], label: "Branching" },
    { events: [ev("run.sandbox")], label: "Starting" },
    { events: [ev("agent.turn", { phase: "reviewing" })], label: "Reviewing" },
    { events: [ev("agent.turn", { phase: "follow_up" })], label: "Follow-up" },
    { events: [ev("agent.turn", { phase: "dreaming" })], label: "Working" },
    { events: [ev("run.status", { status: "finished" })], label: "Done" },
    { events: [ev("run.pr", { number: 7, url: "https://github.com/o/r/pull/7" }), ev("run.status", { status: "finished" }, "2026-01-01T00:00:02Z")], label: "PR ready" },
    { events: [ev("run.status", { status: "failed", error: "boom" })], label: "Failed" },
    { events: [ev("user.message", { text: "more" })], label: "Follow-up" },
  ])("$label", ({ events, label }) => {
    expect(replay(events).label).toBe(label);
  });

  it("keeps the pull request address", () => {
    expect(replay([ev("run.pr", { url: "https://github.com/o/r/pull/7" })]).prUrl).toBe("https://github.com/o/r/pull/7");
  });

  it("shows a follow-up once when the service echoes the local copy within 5 s, twice when later", () => {
    const local = ev("user.message", { text: "again" }, "2026-01-01T00:00:00.000Z");
    const echo = { ...ev("user.message", { text: "again" }, "2026-01-01T00:00:03.000Z"), source: "service" };
    const later = ev("user.message", { text: "again" }, "2026-01-01T00:00:09.000Z");
    expect(replay([local, echo]).events).toHaveLength(1);
    expect(replay([local, later]).events).toHaveLength(2);
    expect(replay([local, local]).events).toHaveLength(1);
  });

  it("merges history that arrived after live events in time order, without doubles", () => {
    const live = ev("run.status", { status: "finished" }, "2026-01-01T00:00:05Z");
    const history = [ev("run.status", { status: "queued" }, "2026-01-01T00:00:00Z"), ev("run.pr", { url: "https://x/pull/1" }, "2026-01-01T00:00:04Z"), live];
    const merged = mergeHistory(replay([live]), history);
    expect(merged.events.map((e) => e.type)).toEqual(["run.status", "run.pr", "run.status"]);
    expect(merged.label).toBe("PR ready");
    expect(mergeHistory(merged, history)).toBe(merged);
  });

  it("tells listeners of changes only", () => {
    const store = new CloudRunStore();
    let calls = 0;
    store.subscribe(() => calls++);
    expect(store.add("t", ev("run.sandbox"))).toBe(true);
    expect(store.add("t", ev("run.sandbox"))).toBe(false);
    store.merge("t", [ev("run.sandbox")]);
    expect(calls).toBe(1);
    expect(store.get("t").label).toBe("Starting");
  });
});
