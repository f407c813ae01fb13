import { describe, expect, it } from "vitest";
import {
  admitImages,
  applySuggestion,
  attachmentName,
  chipBackspace,
  fileSuggestions,
  findTrigger,
  matchesShortcut,
  MAX_IMAGES_PER_MESSAGE,
  MAX_IMAGE_BYTES,
  nextAccessMode,
  nextArgumentStart,
  parseShortcut,
  rewriteMentions,
  scoreFile,
} from "./composerText";

describe("autocomplete", () => {
  it.each<[string, string | null]>([
    ["$", "$"],
    ["hello $sk", "$"],
    ["a$", null],
    ["($x", "$"],
    ["see @src/ma", "@"],
    ["mail@host", null],
    ["two words ", null],
  ])("%j triggers %s", (text, expected) => expect(findTrigger(text, text.length)?.char ?? null).toBe(expected));

  it("scores files by name, then segment, path and order of letters", () => {
    expect(scoreFile("main", "src/main.ts")).toBe(110);
    expect(scoreFile("mai", "src/main.ts")).toBe(95);
    expect(scoreFile("mai.ts", "src/main.ts")).toBe(105);
    expect(scoreFile("src", "src/main.ts")).toBe(80);
    expect(scoreFile("mn", "src/main.ts")).toBe(50);
    expect(scoreFile("main.py", "src/main.ts")).toBe(0);
    expect(scoreFile(".ts", "src/main.ts")).toBe(60);
  });

  it("offers unmentioned files, best first", () => {
    const files = ["docs/readme.md", "src/main.ts", "src/domain.ts"];
    expect(fileSuggestions(files, "main", "").map((entry) => entry.path)).toEqual(["src/main.ts", "src/domain.ts"]);
    expect(fileSuggestions(files, "", "look at @main.ts now").map((entry) => entry.path)).toEqual(["docs/readme.md", "src/domain.ts"]);
  });

  it("inserts a file as a chip with padding and a skill with one space", () => {
    const text = "fix @ma please";
    expect(applySuggestion(text, findTrigger(text, 7)!, 7, "main.ts", 2)).toEqual({ text: "fix @main.ts   please", cursor: 14 });
    expect(applySuggestion("run $de", findTrigger("run $de", 7)!, 7, "deploy", null)).toEqual({ text: "run $deploy ", cursor: 12 });
  });
});

describe("chips and mentions", () => {
  it("Backspace after a chip removes the mention and its padding; elsewhere it is left alone", () => {
    expect(chipBackspace("see @main.ts   ", 15, 15)).toEqual({ text: "see ", cursor: 4 });
    expect(chipBackspace("see you", 7, 7)).toBeNull();
    expect(chipBackspace("a b.ts c", 0, 3)).toEqual({ text: "c", cursor: 0 });
  });

  it("rewrites a bare name matching exactly one file to its path", () => {
    expect(rewriteMentions("look at @main.ts", ["src/main.ts", "docs/a.md"])).toBe("look at @src/main.ts");
    expect(rewriteMentions("look at @main.ts", ["src/main.ts", "lib/main.ts"])).toBe("look at @main.ts");
  });

  it("jumps between quoted prompt arguments", () => {
    const text = '/prompts:fix FILE="a.ts" WHY="broken"';
    expect(nextArgumentStart(text, 0)).toBe(19);
    expect(nextArgumentStart(text, 20)).toBe(30);
    expect(nextArgumentStart(text, 31)).toBeNull();
    expect(nextArgumentStart('say X="y"', 0)).toBeNull();
  });
});

describe("shortcuts and attachments", () => {
  const NO_MODIFIERS = { metaKey: false, ctrlKey: false, altKey: false, shiftKey: false };
  const key = (name: string, mods: Partial<typeof NO_MODIFIERS> = {}) => ({ key: name, ...NO_MODIFIERS, ...mods });
  it("matches the primary modifier as Control off macOS, all modifiers exactly", () => {
    const shortcut = parseShortcut("cmd+shift+m", false);
    expect(matchesShortcut(key("M", { ctrlKey: true, shiftKey: true }), shortcut)).toBe(true);
    expect(matchesShortcut(key("m", { ctrlKey: true }), shortcut)).toBe(false);
    expect(matchesShortcut(key("m", { metaKey: true, shiftKey: true }), shortcut)).toBe(false);
    expect(parseShortcut("ctrl+shift", false)).toBeNull();
    expect(parseShortcut("", false)).toBeNull();
  });

  it("cycles the access mode", () => {
    expect([nextAccessMode("read-only"), nextAccessMode("current"), nextAccessMode("full-access")]).toEqual(["current", "full-access", "read-only"]);
  });

  it.each([
    ["data:image/png;base64,AA", "Pasted image"],
    ["https://example.com/a.png", "Image"],
    ["/tmp/shots/b.png", "b.png"],
  ])("names %s %s", (reference, name) => expect(attachmentName(reference)).toBe(name));

  it("refuses images over the size limit and beyond the count limit with a clear text", () => {
    const small = (name: string) => ({ name, size: 10 });
    const big = { name: "huge.png", size: MAX_IMAGE_BYTES + 1 };
    const none = admitImages([small("a"), big], 0);
    expect(none.accepted.map((file) => file.name)).toEqual(["a"]);
    expect(none.refusal).toContain("huge.png: images larger than 20 MB");
    const full = admitImages([small("a"), small("b")], MAX_IMAGES_PER_MESSAGE - 1);
    expect(full.accepted.map((file) => file.name)).toEqual(["a"]);
    expect(full.refusal).toBe(`A message can carry at most ${MAX_IMAGES_PER_MESSAGE} images.`);
  });
});
