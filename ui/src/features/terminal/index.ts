// What the rest of the page may use of the terminal: the panel (xterm loads on first use) and the shells.
export { TerminalPanel } from "./TerminalPanel";
export { useTerminals } from "./useTerminals";
