// The terminal emulator: xterm.js with its fit add-on, loaded on first use (its own script and style chunk).
import type { FitAddon } from "@xterm/addon-fit";
import type { ILinkHandler, Terminal } from "@xterm/xterm";
import { openUrl } from "../../bridge/shell";
import { isExternalLink } from "../../lib/markdown/messageText";

const THEME = {
  background: "#070707",
  foreground: "#ffffff",
  cursor: "#ffffff",
  cursorAccent: "#070707",
  selectionBackground: "rgba(255, 255, 255, 0.25)",
  selectionForeground: "#ffffff",
  black: "#070707",
  red: "#990000",
  green: "#00a600",
  yellow: "#999900",
  blue: "#0000b2",
  magenta: "#b200b2",
  cyan: "#00a6b2",
  white: "#bfbfbf",
  brightBlack: "#666666",
  brightRed: "#e50000",
  brightGreen: "#00d900",
  brightYellow: "#e5e500",
  brightBlue: "#0000ff",
  brightMagenta: "#e500e5",
  brightCyan: "#00e5e5",
  brightWhite: "#e5e5e5",
};

// Lines the emulator keeps above its screen.
export const SCROLLBACK_LINES = 5_000;

export interface Emulator {
  term: Terminal;
  fit: FitAddon;
}

// Links the program in the terminal marks (OSC 8) follow the page's own rules: only http, https and mailto, and
// only through the backend's opener; xterm's own handler would open any of them with window.open.
export function terminalLinkHandler(open: (url: string) => Promise<unknown> = openUrl): ILinkHandler {
  return {
    allowNonHttpProtocols: true, // handed to activate(), which applies the page's rules itself
    activate(event, uri) {
      event.preventDefault();
      if (isExternalLink(uri)) void open(uri).catch(() => undefined);
    },
  };
}

export async function createEmulator(container: HTMLElement): Promise<Emulator> {
  const [{ Terminal }, { FitAddon }] = await Promise.all([import("@xterm/xterm"), import("@xterm/addon-fit"), import("@xterm/xterm/css/xterm.css")]);
  const term = new Terminal({
    cursorBlink: true,
    cursorStyle: "block",
    fontSize: 12,
    lineHeight: 1,
    fontFamily: 'Menlo, "SF Mono", Monaco, "Courier New", monospace',
    allowTransparency: false,
    scrollback: SCROLLBACK_LINES,
    theme: THEME,
    linkHandler: terminalLinkHandler(),
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open(container);
  return { term, fit };
}
