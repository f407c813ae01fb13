import { execFileSync } from "node:child_process";
import { describe, expect, it } from "vitest";
import { branchSlug, taskTitleFromText, uniqueBranchName } from "./newTask";
import { repositoryDigit, tildePath } from "./repositories";

// Whether git takes `name` as a branch name.
function gitTakes(name: string): boolean {
  try {
    execFileSync("git", ["check-ref-format", "--branch", name], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
}

describe("new task names without an account service", () => {
  it("slugs the first words of the message", () => {
    for (const [text, slug] of [
      ["Fix the login button", "fix-the-login-button"],
      ["  Add   caching to the API layer, then write tests for it  ", "add-caching-to-the-api-layer"],
      ["Éclair déjà vu", "eclair-deja-vu"],
      ["refactor src/app.ts: split `main()`", "refactor-src-app-ts-split-main"],
      ["!!! ???", "work"],
      ["", "work"],
      ["supercalifragilisticexpialidocious-and-antidisestablishmentarianism words", "supercalifragilisticexpialidocious-and"],
      ["x".repeat(80), "x".repeat(48)],
    ] as const) {
      const made = branchSlug(text);
      expect(made, text).toBe(slug);
      expect(gitTakes(made), made).toBe(true);
    }
  });

  it("makes the slug unique among the branches the repository has", () => {
    expect(uniqueBranchName("fix-login", ["main"])).toBe("fix-login");
    expect(uniqueBranchName("fix-login", ["main", "fix-login"])).toBe("fix-login-2");
    expect(uniqueBranchName("fix-login", ["fix-login", "fix-login-2", "fix-login-3"])).toBe("fix-login-4");
  });

  it("titles the task with the first line of the message", () => {
    expect(taskTitleFromText("\n  Fix the login button \nand the footer")).toBe("Fix the login button");
    expect(taskTitleFromText("   ")).toBe("Untitled work");
    const long = taskTitleFromText("word ".repeat(40));
    expect(long.length).toBeLessThanOrEqual(80);
    expect(long.endsWith("…")).toBe(true);
  });
});

describe("home page pieces", () => {
  it("shows a path inside a user folder with ~", () => {
    for (const [path, shown] of [
      ["/home/ada/src/app", "~/src/app"],
      ["/Users/ada/src/app", "~/src/app"],
      ["/home/ada", "~"],
      ["/srv/home/ada/app", "/srv/home/ada/app"],
      ["/home", "/home"],
    ]) {
      expect(tildePath(path)).toBe(shown);
    }
  });

  it("picks a repository with Ctrl+digit (Command on macOS), never with Alt, Shift or a repeat", () => {
    const key = (extra: Partial<KeyboardEvent>) => ({ key: "4", code: "Digit4", metaKey: false, ctrlKey: false, altKey: false, shiftKey: false, repeat: false, ...extra });
    expect(repositoryDigit(key({ ctrlKey: true }), false)).toBe(3);
    expect(repositoryDigit(key({ metaKey: true }), true)).toBe(3);
    expect(repositoryDigit(key({ metaKey: true }), false)).toBeNull();
    expect(repositoryDigit(key({ metaKey: true, ctrlKey: true }), true)).toBeNull();
    expect(repositoryDigit(key({ ctrlKey: true, shiftKey: true }), false)).toBeNull();
    expect(repositoryDigit(key({ ctrlKey: true, altKey: true }), false)).toBeNull();
    expect(repositoryDigit(key({ ctrlKey: true, repeat: true }), false)).toBeNull();
    expect(repositoryDigit(key({ ctrlKey: true, key: "0", code: "Digit0" }), false)).toBeNull();
    // Another layout: the physical key counts.
    expect(repositoryDigit(key({ ctrlKey: true, key: "'", code: "Digit4" }), false)).toBe(3);
  });
});
