// Pure pieces of the home page: the repository shortcuts, paths shown with "~", and the branch setup
// commands of a repository as the settings keep them.
import type { AppSettings } from "../../bridge/types";

// "~" in place of a user folder ("/Users/<name>" or "/home/<name>") at the start of the path.
export function tildePath(path: string): string {
  return path.replace(/^\/(?:Users|home)\/[^/]+(?=\/|$)/, "~");
}

export function shortcutHint(index: number, isMac: boolean): string {
  return isMac ? `⌘${index + 1}` : `Ctrl+${index + 1}`;
}

// The repository position (0 to 8) a key press picks: Command+digit on macOS (without Control), Control+digit
// elsewhere; never with Alt or Shift, never an auto-repeat.
export function repositoryDigit(
  event: Pick<KeyboardEvent, "key" | "code" | "metaKey" | "ctrlKey" | "altKey" | "shiftKey" | "repeat">,
  isMac: boolean,
): number | null {
  if (event.repeat || event.altKey || event.shiftKey) return null;
  if (isMac ? !event.metaKey || event.ctrlKey : !event.ctrlKey || event.metaKey) return null;
  const digit = /^Digit([1-9])$/.exec(event.code)?.[1] ?? (/^[1-9]$/.test(event.key) ? event.key : null);
  return digit ? Number(digit) - 1 : null;
}

export function setupCommands(settings: AppSettings, key: string): string[] {
  return (settings.repoBranchSetup?.[key]?.onWorktreeCreate ?? []).map((entry) => entry.command);
}

// The whole settings object with the key's command list replaced.
export function withSetupCommands(settings: AppSettings, key: string, commands: string[]): AppSettings {
  return {
    ...settings,
    repoBranchSetup: { ...settings.repoBranchSetup, [key]: { onWorktreeCreate: commands.map((command) => ({ command })) } },
  };
}
