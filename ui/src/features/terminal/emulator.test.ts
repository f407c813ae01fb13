import { describe, expect, it, vi } from "vitest";
import { terminalLinkHandler } from "./emulator";

describe("terminal links (OSC 8)", () => {
  it.each([
    { uri: "https://example.com/x", opened: true },
    { uri: "http://127.0.0.1:3000/", opened: true },
    { uri: "mailto:someone@example.com", opened: true },
    { uri: "javascript:alert(1)", opened: false },
    { uri: "file:///etc/passwd", opened: false },
    { uri: "korvanth://auth/callback?code=x", opened: false },
    { uri: "data:text/html,<script>1</script>", opened: false },
  ])("$uri: opened through the backend's opener: $opened", ({ uri, opened }) => {
    const open = vi.fn(async () => null);
    const windowOpen = vi.fn();
    vi.stubGlobal("open", windowOpen);
    const event = new MouseEvent("click", { cancelable: true });
    const range = { start: { x: 1, y: 1 }, end: { x: 10, y: 1 } };
    terminalLinkHandler(open).activate(event, uri, range);
    expect(open.mock.calls).toEqual(opened ? [[uri]] : []);
    expect(event.defaultPrevented).toBe(true);
    expect(windowOpen).not.toHaveBeenCalled();
    vi.unstubAllGlobals();
  });
});
