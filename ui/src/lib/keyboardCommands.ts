// The workbench's global keyboard shortcuts, declared once: each command's key, id, label, the handler
// it routes to, when it applies and its shortcut. Key presses are resolved through lookup maps built
// from this table; the same table gives the key caps shown in tooltips and menus. It lives below
// app/ and components/ so that the shared tooltips can show caps without reaching up into the app.

export type Combo = "command-or-ctrl" | "command-or-ctrl-shift" | "command-shift" | "unmodified";
export type Condition = "workspace-active" | "desktop-layout";

export interface Shortcut {
  combo: Combo;
  key: string;
  code?: string;
}

export interface CommandEntry {
  id: string;
  label: string;
  route: { kind: "handler"; handler: HandlerName };
  when?: Condition;
  shortcut?: Shortcut;
}

export type HandlerName =
  | "toggleSidebar"
  | "focusComposer"
  | "openSettings"
  | "toggleGitSidebar"
  | "toggleReviewChanges"
  | "newWorktree"
  | "openNewWork"
  | "addWorkspace"
  | "nextSessionTab"
  | "previousSessionTab"
  | "openTerminal"
  | "openChecklist";

const entry = (id: string, label: string, handler: HandlerName, when: Condition | undefined, shortcut: Shortcut): CommandEntry => ({
  id,
  label,
  route: { kind: "handler", handler },
  when,
  shortcut,
});

export const COMMANDS = {
  sidebarToggle: entry("sidebar-toggle", "Toggle Sidebar", "toggleSidebar", "desktop-layout", { combo: "command-or-ctrl", key: "b", code: "KeyB" }),
  composerFocus: entry("composer-focus", "Focus Composer", "focusComposer", undefined, { combo: "command-or-ctrl", key: "l", code: "KeyL" }),
  settingsOpen: entry("settings-open", "Open Settings", "openSettings", undefined, { combo: "command-or-ctrl", key: "," }),
  gitSidebarToggle: entry("git-sidebar-toggle", "Toggle Git Sidebar", "toggleGitSidebar", "workspace-active", {
    combo: "command-or-ctrl",
    key: "r",
    code: "KeyR",
  }),
  reviewChangesToggle: entry("review-changes-toggle", "Toggle Review Changes", "toggleReviewChanges", "workspace-active", {
    combo: "command-or-ctrl",
    key: "d",
    code: "KeyD",
  }),
  worktreeNew: entry("worktree-new", "New Branch/Worktree", "newWorktree", "workspace-active", { combo: "command-or-ctrl", key: "n", code: "KeyN" }),
  newWorkOpen: entry("new-work-open", "New Task", "openNewWork", "workspace-active", { combo: "command-or-ctrl-shift", key: "n", code: "KeyN" }),
  workspaceAdd: entry("workspace-add", "Add Repository", "addWorkspace", undefined, { combo: "command-or-ctrl", key: "o", code: "KeyO" }),
  // With Shift held, Linux reports the key text "}" on most layouts: the physical key finds it.
  sessionTabNext: entry("session-tab-next", "Next Session Tab", "nextSessionTab", "workspace-active", {
    combo: "command-or-ctrl-shift",
    key: "]",
    code: "BracketRight",
  }),
  sessionTabPrevious: entry("session-tab-previous", "Previous Session Tab", "previousSessionTab", "workspace-active", {
    combo: "command-or-ctrl",
    key: "[",
  }),
  terminalOpen: entry("terminal-open", "Open Terminal", "openTerminal", "workspace-active", { combo: "command-or-ctrl", key: "`", code: "Backquote" }),
  checklistOpen: entry("checklist-open", "Open Checklist", "openChecklist", "workspace-active", {
    combo: "command-or-ctrl-shift",
    key: "l",
    code: "KeyL",
  }),
} satisfies Record<string, CommandEntry>;

export type CommandKey = keyof typeof COMMANDS;

const COMBOS: Combo[] = ["command-or-ctrl", "command-or-ctrl-shift", "command-shift", "unmodified"];

const normalizeKey = (key: string) => (key.length === 1 ? key.toLowerCase() : key);

// For each combo: key text to command key, and physical code to command key.
const LOOKUP = (() => {
  const maps = new Map<Combo, { byKey: Map<string, CommandKey>; byCode: Map<string, CommandKey> }>();
  for (const combo of COMBOS) maps.set(combo, { byKey: new Map(), byCode: new Map() });
  for (const [key, command] of Object.entries(COMMANDS) as Array<[CommandKey, CommandEntry]>) {
    if (!command.shortcut) continue;
    const maps_ = maps.get(command.shortcut.combo)!;
    maps_.byKey.set(normalizeKey(command.shortcut.key), key);
    if (command.shortcut.code) maps_.byCode.set(command.shortcut.code, key);
  }
  return maps;
})();

export interface KeyPress {
  key: string;
  code?: string;
  metaKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  repeat?: boolean;
}

export function isMacPlatform(platform: string = typeof navigator === "undefined" ? "" : navigator.platform): boolean {
  return /Mac|iPhone|iPad|iPod/.test(platform);
}

// The combos a modifier state can mean. Command on macOS and Control elsewhere are the primary modifier.
export function candidateCombos(press: KeyPress, isMac: boolean): Combo[] {
  const { metaKey, ctrlKey, altKey, shiftKey } = press;
  if (!metaKey && !ctrlKey && !altKey && !shiftKey) return ["unmodified"];
  if (altKey || (!metaKey && !ctrlKey) || (ctrlKey && isMac)) return [];
  if (shiftKey) return metaKey && !ctrlKey ? ["command-shift", "command-or-ctrl-shift"] : ["command-or-ctrl-shift"];
  return ["command-or-ctrl"];
}

// The command a key press names, whether or not it applies now; none for auto-repeats.
export function resolveKeyPress(press: KeyPress, isMac: boolean): CommandKey | null {
  if (press.repeat) return null;
  for (const combo of candidateCombos(press, isMac)) {
    const maps = LOOKUP.get(combo)!;
    if (press.code) {
      const byCode = maps.byCode.get(press.code);
      if (byCode) return byCode;
    }
    const byKey = maps.byKey.get(normalizeKey(press.key));
    if (byKey) return byKey;
  }
  return null;
}

export interface CommandContext {
  isWorkspaceActive?: boolean;
  isDesktopLayout?: boolean;
}

export function commandApplies(command: CommandEntry, context: CommandContext): boolean {
  if (!command.when) return true;
  if (command.when === "workspace-active") return context.isWorkspaceActive === true;
  return context.isDesktopLayout === true;
}

// The caps of a command's shortcut ("Ctrl", "Shift", "B" off macOS); empty without a shortcut.
export function keyCaps(key: CommandKey, isMac: boolean = isMacPlatform()): string[] {
  const shortcut: Shortcut | undefined = (COMMANDS[key] as CommandEntry).shortcut;
  if (!shortcut) return [];
  const cap = shortcut.key === "Escape" ? "Esc" : /^[a-z]$/i.test(shortcut.key) ? shortcut.key.toUpperCase() : shortcut.key;
  switch (shortcut.combo) {
    case "command-or-ctrl":
      return isMac ? ["⌘", cap] : ["Ctrl", cap];
    case "command-or-ctrl-shift":
    case "command-shift":
      return isMac ? ["⌘", "⇧", cap] : ["Ctrl", "Shift", cap];
    case "unmodified":
      return [cap];
  }
}

// "Toggle Review Changes (Ctrl Shift D)"-style plain text for labels.
export function labelWithShortcut(key: CommandKey, isMac: boolean = isMacPlatform()): string {
  const caps = keyCaps(key, isMac);
  const label = COMMANDS[key].label;
  return caps.length > 0 ? `${label} (${caps.join(" ")})` : label;
}
