import { describe, expect, it } from "vitest";
import { buildTree, filterMatches, keptOpenFolders, ROOT_ID, treeId } from "./fileTree";
import { gutterWidth, splitLines } from "./fileView";

const shape = (paths: string[]) => {
  const nodes = buildTree(paths);
  const draw = (id: string, depth: number): string[] =>
    nodes.get(id)!.children.flatMap((child) => [`${"  ".repeat(depth)}${nodes.get(child)!.name}`, ...draw(child, depth + 1)]);
  return draw(ROOT_ID, 0);
};

describe("the file tree", () => {
  it("puts folders first, folds chains of single folders into one row and keeps files apart", () => {
    expect(shape(["src/app/main.ts", "src/app/util.ts", "README.md", "a/b/c/d.txt", "a/b/e.txt", ".env"])).toEqual([
      "a/b",
      "  c",
      "    d.txt",
      "  e.txt",
      "src/app",
      "  main.ts",
      "  util.ts",
      ".env",
      "README.md",
    ]);
  });

  it("does not fold a folder that also holds files", () => {
    expect(shape(["docs/x.md", "docs/guide/y.md"])).toEqual(["docs", "  guide", "    y.md", "  x.md"]);
  });

  it("keeps the open folders that still exist", () => {
    const nodes = buildTree(["a/b/c.txt", "d/e.txt", "d/f/g.txt"]);
    expect(keptOpenFolders(["a/b/", "d/", "gone/", "d/e.txt"], nodes)).toEqual(["a/b/", "d/"]);
  });

  it("a filter finds files by any part of their path and names the folders to open", () => {
    const nodes = buildTree(["src/app/Main.ts", "src/lib/x.ts", "docs/main.md"]);
    const found = filterMatches(nodes, "MAIN");
    expect(found.files.sort()).toEqual(["docs/main.md", "src/app/Main.ts"]);
    expect(found.folders.sort()).toEqual(["docs/", "src/", "src/app/"]);
    expect(filterMatches(nodes, "  ")).toEqual({ files: [], folders: [] });
  });

  it("names the tree after the workspace path", () => {
    expect(treeId("/home/me/my repo.v2/")).toBe("korvanth-file-tree--home-me-my-repo-v2-");
  });
});

describe("the file viewer's lines", () => {
  it.each([
    [5, 3],
    [1234, 5],
    [1, 3],
  ])("%d lines get a gutter of %d characters", (lines, width) => {
    expect(gutterWidth(lines)).toBe(width);
  });

  it("an empty file is one empty line; a final line feed adds an empty line", () => {
    expect(splitLines("")).toEqual([""]);
    expect(splitLines("a\nb\n")).toEqual(["a", "b", ""]);
  });
});
