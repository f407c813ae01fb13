import { describe, expect, it } from "vitest";
import { keepIfEqual, sameData, serialRunner } from "./polling";

describe("serialRunner", () => {
  it("never runs twice at once: calls during a run share one more run after it", async () => {
    let running = 0;
    let most = 0;
    let runs = 0;
    const releases: Array<() => void> = [];
    const run = serialRunner(async () => {
      runs += 1;
      running += 1;
      most = Math.max(most, running);
      await new Promise<void>((done) => releases.push(done));
      running -= 1;
    });
    const first = run();
    const second = run();
    const third = run();
    expect(second).toBe(third);
    expect(runs).toBe(1);
    releases.shift()!();
    await first;
    await Promise.resolve();
    expect(runs).toBe(2);
    releases.shift()!();
    await second;
    expect(most).toBe(1);
    expect(runs).toBe(2);
  });

  it("a failed run does not stop the next", async () => {
    let calls = 0;
    const run = serialRunner(async () => {
      calls += 1;
      if (calls === 1) throw new Error("boom");
    });
    await run();
    await run();
    expect(calls).toBe(2);
  });
});

describe("keepIfEqual", () => {
  it("answers the earlier value when nothing changed, so nothing re-renders", () => {
    const before = { files: ["a", "b"] };
    expect(keepIfEqual(before, { files: ["a", "b"] })).toBe(before);
    const changed = { files: ["a"] };
    expect(keepIfEqual(before, changed)).toBe(changed);
    expect(keepIfEqual(undefined, changed)).toBe(changed);
  });
});

describe("sameData", () => {
  const diff = (text: string) => [{ path: "a.ts", diff: text }];
  it.each([
    ["equal diff lists", diff("@@ -1 +1 @@\n-a\n+b"), diff("@@ -1 +1 @@\n-a\n+b"), true],
    ["one character of a patch differs", diff("@@ -1 +1 @@\n-a\n+b"), diff("@@ -1 +1 @@\n-a\n+c"), false],
    ["a longer list", diff("x"), [...diff("x"), { path: "b.ts", diff: "" }], false],
    ["a key missing against one that is undefined", { a: 1, b: undefined }, { a: 1, c: undefined }, false],
    ["an array against an object with the same indices", [1], { 0: 1 }, false],
    ["null against an empty object", null, {}, false],
    ["1 against \"1\"", 1, "1", false],
    ["the same keys in another order", { a: 1, b: [2] }, { b: [2], a: 1 }, true],
  ])("%s", (_name, a, b, equal) => {
    expect(sameData(a, b)).toBe(equal);
    expect(sameData(b, a)).toBe(equal);
  });
});
