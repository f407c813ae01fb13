import { describe, expect, it } from "vitest";
import { candidateCombos, COMMANDS, isMacPlatform, keyCaps, labelWithShortcut, resolveKeyPress, type KeyPress } from "./keyboardCommands";

const press = (key: string, mods: Partial<KeyPress> = {}): KeyPress => ({
  key,
  metaKey: false,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
});

describe("key presses", () => {
  it.each([
    { name: "Ctrl+Shift+L through its code", p: press("L", { ctrlKey: true, shiftKey: true, code: "KeyL" }), mac: false, want: "checklistOpen" },
    { name: "Ctrl+L", p: press("l", { ctrlKey: true, code: "KeyL" }), mac: false, want: "composerFocus" },
    { name: "Ctrl+B off macOS", p: press("b", { ctrlKey: true, code: "KeyB" }), mac: false, want: "sidebarToggle" },
    { name: "Control+B on macOS", p: press("b", { ctrlKey: true, code: "KeyB" }), mac: true, want: null },
    { name: "Command+B on macOS", p: press("b", { metaKey: true, code: "KeyB" }), mac: true, want: "sidebarToggle" },
    { name: "Alt+Ctrl+B", p: press("b", { ctrlKey: true, altKey: true, code: "KeyB" }), mac: false, want: null },
    { name: "B alone", p: press("b", { code: "KeyB" }), mac: false, want: null },
    { name: "Shift+B alone", p: press("B", { shiftKey: true, code: "KeyB" }), mac: false, want: null },
    { name: "Ctrl+, without a code", p: press(",", { ctrlKey: true, code: "Comma" }), mac: false, want: "settingsOpen" },
    { name: "Ctrl+Shift+] by its key", p: press("]", { ctrlKey: true, shiftKey: true, code: "BracketRight" }), mac: false, want: "sessionTabNext" },
    { name: "Ctrl+Shift+] reported as }", p: press("}", { ctrlKey: true, shiftKey: true, code: "BracketRight" }), mac: false, want: "sessionTabNext" },
    { name: "Ctrl+] (next needs Shift)", p: press("]", { ctrlKey: true, code: "BracketRight" }), mac: false, want: null },
    { name: "Ctrl+[", p: press("[", { ctrlKey: true, code: "BracketLeft" }), mac: false, want: "sessionTabPrevious" },
    { name: "Ctrl+Shift+N", p: press("N", { ctrlKey: true, shiftKey: true, code: "KeyN" }), mac: false, want: "newWorkOpen" },
    { name: "Ctrl+N", p: press("n", { ctrlKey: true, code: "KeyN" }), mac: false, want: "worktreeNew" },
    { name: "an auto-repeated Ctrl+N", p: press("n", { ctrlKey: true, code: "KeyN", repeat: true }), mac: false, want: null },
    { name: "Ctrl+` by its code on another layout", p: press("^", { ctrlKey: true, code: "Backquote" }), mac: false, want: "terminalOpen" },
    { name: "Ctrl+O by its key without a code", p: press("O", { ctrlKey: true }), mac: false, want: "workspaceAdd" },
    { name: "Ctrl+Z is no command", p: press("z", { ctrlKey: true, code: "KeyZ" }), mac: false, want: null },
  ])("$name", ({ p, mac, want }) => {
    expect(resolveKeyPress(p, mac)).toBe(want);
  });

  it.each([
    { p: press("x"), mac: false, want: ["unmodified"] },
    { p: press("x", { metaKey: true, shiftKey: true }), mac: true, want: ["command-shift", "command-or-ctrl-shift"] },
    { p: press("x", { metaKey: true, ctrlKey: true, shiftKey: true }), mac: false, want: ["command-or-ctrl-shift"] },
    { p: press("x", { ctrlKey: true, shiftKey: true }), mac: false, want: ["command-or-ctrl-shift"] },
  ])("modifiers $p give $want", ({ p, mac, want }) => {
    expect(candidateCombos(p, mac)).toEqual(want);
  });
});

describe("key caps", () => {
  it.each([
    { key: "sidebarToggle", mac: false, want: ["Ctrl", "B"] },
    { key: "checklistOpen", mac: false, want: ["Ctrl", "Shift", "L"] },
    { key: "settingsOpen", mac: false, want: ["Ctrl", ","] },
    { key: "sidebarToggle", mac: true, want: ["⌘", "B"] },
    { key: "newWorkOpen", mac: true, want: ["⌘", "⇧", "N"] },
  ] as const)("$key on mac=$mac", ({ key, mac, want }) => {
    expect(keyCaps(key, mac)).toEqual(want);
  });

  it("writes a plain-text label with the caps", () => {
    expect(labelWithShortcut("reviewChangesToggle", false)).toBe("Toggle Review Changes (Ctrl D)");
  });

  it("knows macOS by its platform text", () => {
    expect(["MacIntel", "iPhone", "Linux x86_64", "Win32"].map((p) => isMacPlatform(p))).toEqual([true, true, false, false]);
  });

  it("gives every command its own id", () => {
    const ids = Object.values(COMMANDS).map((c) => c.id);
    expect(new Set(ids).size).toBe(ids.length);
  });
});
