import { describe, expect, it } from "vitest";
import type { DiffEntry } from "../git";
import { entrySignature, parseEntry, planFiles, type ParseCache } from "./diffFiles";
import { parsePatches } from "./patchParser";

const patch = (path: string, added = "const b = 3;") =>
  [`diff --git a/${path} b/${path}`, `--- a/${path}`, `+++ b/${path}`, "@@ -1,2 +1,2 @@", " const a = 1;", "-const b = 2;", `+${added}`, ""].join("\n");
const entry = (path: string, diff = patch(path), status = "M"): DiffEntry => ({ path, status, diff });

// Stores the parse of each entry, as the viewer does when the worker answers.
const parseInto = (cache: ParseCache, entries: DiffEntry[]) => {
  for (const item of entries) cache.set(item.path, { signature: entrySignature(item), file: parseEntry(item) });
};
const paths = (list: { path: string }[]) => list.map((item) => item.path);

describe("what the review shows while patches are parsed", () => {
  it("follows each load: only patches not parsed in their current content are asked for, the rest shows in the load's order", () => {
    const cache: ParseCache = new Map();
    const a = entry("a.ts");
    const b = entry("b.ts");
    const addedA = entry("a.ts", a.diff, "A");
    const changedB = entry("b.ts", patch("b.ts", "const b = 4;"));
    const blank = entry("blank.ts", "  \n");
    const broken = entry("broken.ts", "not a patch at all");
    const cases: { load: DiffEntry[]; missing: string[]; files: string[]; cached: string[] }[] = [
      // Nothing parsed yet: every non-blank patch is asked for, nothing shows.
      { load: [a, blank, b], missing: ["a.ts", "b.ts"], files: [], cached: [] },
      // Once parsed, the files show in the load's order.
      { load: [b, blank, a], missing: [], files: ["b.ts", "a.ts"], cached: ["a.ts", "b.ts"] },
      // A changed patch of one file is asked for again; the other keeps its parse.
      { load: [a, changedB], missing: ["b.ts"], files: ["a.ts"], cached: ["a.ts", "b.ts"] },
      // So is a changed status with the same patch.
      { load: [addedA, changedB], missing: ["a.ts"], files: ["b.ts"], cached: ["a.ts", "b.ts"] },
      // A path no longer listed loses its parse; a patch that cannot be parsed is not shown, and not asked for again.
      { load: [addedA, broken], missing: ["broken.ts"], files: ["a.ts"], cached: ["a.ts"] },
      { load: [addedA, broken], missing: [], files: ["a.ts"], cached: ["a.ts", "broken.ts"] },
    ];
    for (const [step, { load, missing, files, cached }] of cases.entries()) {
      const plan = planFiles(load, cache);
      expect(paths(plan.missing), `step ${step}`).toEqual(missing);
      expect(paths(plan.files), `step ${step}`).toEqual(files);
      expect([...cache.keys()].sort(), `step ${step}`).toEqual(cached);
      parseInto(cache, plan.missing);
    }
  });

  it("a parsed file has its names without the a/ and b/ prefixes, its counts and the same content hash for the same patch", () => {
    const first = parseEntry(entry("src/a.ts"))!;
    expect(first.metadata.name).toBe("src/a.ts");
    expect([first.additions, first.deletions]).toEqual([1, 1]);
    expect(parseEntry(entry("src/a.ts"))!.hash).toBe(first.hash);
    expect(parseEntry(entry("src/a.ts", patch("src/a.ts", "const b = 4;")))!.hash).not.toBe(first.hash);
  });

  it("parses on the page's thread where no worker can run, with the same result and order", async () => {
    const load = [entry("a.ts"), entry("broken.ts", "nothing"), entry("b.ts")];
    const parsed = await parsePatches(load);
    expect(parsed.map((file) => file?.path ?? null)).toEqual(["a.ts", null, "b.ts"]);
  });
});
