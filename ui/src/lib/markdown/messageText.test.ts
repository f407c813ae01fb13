import { describe, expect, it } from "vitest";
import { changeLines, copyLinkText, filterLinkTarget, isWholeTextPath, languageOfPath, linkFilePaths, parseDiff, resolveFileLink, workspaceRelativePath } from "./messageText";

// The linked pieces of a text, as "[shown](path)" marks around the links.
const marked = (text: string) => linkFilePaths(text).map((piece) => ("path" in piece ? `[${piece.text}](${piece.path})` : piece.text)).join("");

describe("file paths in text become links", () => {
  it.each([
    ["see ./build.sh and docs/setup", "see [./build.sh](./build.sh) and [docs/setup](docs/setup)"],
    ["etc/ alone", "etc/ alone"],
    ["see src/main.rs:42 now", "see [src/main.rs](src/main.rs):42 now"],
    ["at /repo/src/app.ts:12 it broke", "at [/repo/src/app.ts:12](/repo/src/app.ts:12) it broke"],
    ["this and/or that", "this and/or that"],
    ["lib/utils is shared", "[lib/utils](lib/utils) is shared"],
    ["open @README.md first", "open [@README.md](README.md) first"],
    ["thanks @someone", "thanks @someone"],
    ["mention @src/app/page.tsx.", "mention [@src/app/page.tsx](src/app/page.tsx)."],
    ["see https://example.com/a/b.html", "see https://example.com/a/b.html"],
    ["(src/a.ts), [~/notes.md]", "([src/a.ts](src/a.ts)), [[~/notes.md](~/notes.md)]"],
    ["ratio 1/2 and x/y", "ratio 1/2 and x/y"],
    ["a.b/c.d", "[a.b/c.d](a.b/c.d)"],
    ["word/path is text but foo/bar.ts is not", "word/path is text but [foo/bar.ts](foo/bar.ts) is not"],
    ["run /login to sign in, or /help", "run /login to sign in, or /help"],
    ["see /README.md and /etc/hosts", "see [/README.md](/README.md) and [/etc/hosts](/etc/hosts)"],
  ])("%s", (text, expected) => {
    expect(marked(text)).toBe(expected);
  });

  it.each([
    ["src/app.ts", true],
    ["npm run build", false],
    [" ./x ", true],
    ["a/b", false],
    ["config.json", false],
  ])("inline code %j is a path: %s", (text, expected) => {
    expect(isWholeTextPath(text)).toBe(expected);
  });
});

describe("link targets", () => {
  it.each([
    ["codex-file:%2Frepo%2Fa.ts", "codex-file:%2Frepo%2Fa.ts"],
    ["https://example.com", "https://example.com"],
    ["mailto:a@b.c", "mailto:a@b.c"],
    ["#section", "#section"],
    ["./docs/a.md", "./docs/a.md"],
    ["notes.md", "notes.md"],
    ["javascript:alert(1)", ""],
    ["JavaScript:alert(1)", ""],
    ["data:text/html,<script>", ""],
    ["vscode://file/x", ""],
  ])("%s keeps %j", (url, expected) => {
    expect(filterLinkTarget(url)).toBe(expected);
  });
});

describe("opening file links", () => {
  it.each([
    ["src/app.ts:12:5", "/repo", "/repo/src/app.ts"],
    ["notes.md", "/repo/", "/repo/notes.md"],
    ["/etc/hosts:3", "/repo", "/etc/hosts"],
    ["~/x.txt", "/repo", "~/x.txt"],
  ])("%s in %s opens %s", (path, workspace, expected) => {
    expect(resolveFileLink(path, workspace)).toBe(expected);
  });

  it("copies a file URL for absolute paths and the path otherwise", () => {
    expect(copyLinkText(resolveFileLink("notes.md", "/repo"))).toBe("file:///repo/notes.md");
    expect(copyLinkText("~/x.txt")).toBe("~/x.txt");
  });
});

describe("file links in the page's own viewer", () => {
  it.each([
    ["/w/src/a.ts", "/w", "src/a.ts"],
    ["/w/src/a.ts", "/w/", "src/a.ts"],
    ["/wx/a.ts", "/w", null],
    ["/w/../etc/passwd", "/w", null],
    ["/w", "/w", null],
  ])("%s in %s: %s", (resolved, root, expected) => expect(workspaceRelativePath(resolved, root)).toBe(expected));
});

describe("languages and diffs", () => {
  it.each([
    ["a/b/main.rs", "rust"],
    ["x.TSX", "tsx"],
    ["Makefile", null],
    [".bashrc", null],
    ["name.", null],
    ["notes.txt", "text"],
    ["a.unknown", null],
  ])("%s is %s", (path, language) => {
    expect(languageOfPath(path)).toBe(language);
  });

  it("numbers the lines of each hunk and drops what comes before the first", () => {
    const diff = ["diff --git a/x b/x", "--- a/x", "+++ b/x", "@@ -3,2 +3,3 @@ fn", " keep", "-old", "+new", "+more", "\\ No newline at end of file"].join("\n");
    expect(parseDiff(diff)).toEqual([
      { type: "hunk", oldLine: null, newLine: null, text: "@@ -3,2 +3,3 @@ fn" },
      { type: "context", oldLine: 3, newLine: 3, text: "keep" },
      { type: "del", oldLine: 4, newLine: null, text: "old" },
      { type: "add", oldLine: null, newLine: 4, text: "new" },
      { type: "add", oldLine: null, newLine: 5, text: "more" },
      { type: "meta", oldLine: null, newLine: null, text: "\\ No newline at end of file" },
    ]);
  });

  it("reads an added or deleted file's bare content as added or removed lines", () => {
    expect(changeLines("a\nb\n", "add").map((line) => [line.type, line.newLine, line.text])).toEqual([["add", 1, "a"], ["add", 2, "b"]]);
    expect(changeLines("gone", "delete")).toEqual([{ type: "del", oldLine: 1, newLine: null, text: "gone" }]);
    expect(changeLines("a\nb", "update")).toEqual([]);
  });
});
