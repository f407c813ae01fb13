import { describe, expect, it } from "vitest";
import { adjacentSessionTab, type SessionTab } from "./sessionTabs";

const thread = (id: string): SessionTab => ({ kind: "thread", id });
const terminal = (id: string): SessionTab => ({ kind: "terminal", id });

describe("session tabs", () => {
  const tabs = [thread("a"), thread("b"), terminal("t1")];
  it.each([
    { name: "one tab: nothing", tabs: [thread("a")], current: thread("a"), dir: 1, want: null },
    { name: "two threads alternate", tabs: [thread("a"), thread("b")], current: thread("b"), dir: 1, want: thread("a") },
    { name: "next after a thread", tabs, current: thread("b"), dir: 1, want: terminal("t1") },
    { name: "previous wraps to the end", tabs, current: thread("a"), dir: -1, want: terminal("t1") },
    { name: "next without a current tab takes the first", tabs, current: null, dir: 1, want: thread("a") },
    { name: "previous without a current tab takes the last", tabs, current: null, dir: -1, want: terminal("t1") },
    { name: "a thread and a terminal of the same id differ", tabs: [thread("x"), terminal("x")], current: terminal("x"), dir: 1, want: thread("x") },
  ] as const)("$name", ({ tabs: list, current, dir, want }) => {
    expect(adjacentSessionTab([...list], current, dir)).toEqual(want);
  });
});
