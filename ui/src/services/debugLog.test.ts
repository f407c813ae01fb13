import { act, renderHook } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import {
  appendDebugEntry,
  DEBUG_LOG_LIMIT,
  debugEntryId,
  formatDebugLog,
  formatDebugPayload,
  shouldKeepDebugEntry,
  useDebugLog,
  type DebugEntry,
} from "./debugLog";

const entry = (over: Partial<DebugEntry>): DebugEntry => ({ id: "1", timestamp: 0, source: "client", label: "x", ...over });

describe("which debug entries are kept", () => {
  it.each([
    { name: "plain client action", e: entry({ label: "workspace/add" }), keep: false },
    { name: "client text payload mentioning a warning", e: entry({ label: "workspace/add", payload: "Warning: slow disk" }), keep: true },
    { name: "label with WARN in upper case", e: entry({ label: "codex/WARN" }), keep: true },
    { name: "object payload mentioning warn is not read", e: entry({ payload: { text: "warn" } }), keep: false },
    { name: "error source", e: entry({ source: "error", label: "workspace/add error" }), keep: true },
    { name: "stderr source", e: entry({ source: "stderr", label: "codex/stderr" }), keep: true },
  ])("$name", ({ e, keep }) => {
    expect(shouldKeepDebugEntry(e)).toBe(keep);
    expect(appendDebugEntry([], e)).toHaveLength(keep ? 1 : 0);
  });

  it("drops the oldest once more than the limit are kept", () => {
    let list: DebugEntry[] = [];
    for (let i = 0; i <= DEBUG_LOG_LIMIT; i += 1) list = appendDebugEntry(list, entry({ id: String(i), source: "error" }));
    expect(list).toHaveLength(DEBUG_LOG_LIMIT);
    expect(list[0].id).toBe("1");
    expect(list[list.length - 1].id).toBe(String(DEBUG_LOG_LIMIT));
  });
});

describe("copying the debug log", () => {
  it("writes each entry's parts on lines and separates entries by a blank line", () => {
    const circular: Record<string, unknown> = {};
    circular.self = circular;
    const text = formatDebugLog(
      [
        entry({ source: "error", label: "updater/error", payload: "network down" }),
        entry({ source: "stderr", label: "codex/stderr", payload: { code: 1 } }),
        entry({ source: "error", label: "no payload" }),
        entry({ source: "error", label: "odd payload", payload: circular }),
      ],
      () => "12:00:00",
    );
    expect(text).toBe(
      [
        "ERROR\n12:00:00\nupdater/error\nnetwork down",
        'STDERR\n12:00:00\ncodex/stderr\n{\n  "code": 1\n}',
        "ERROR\n12:00:00\nno payload",
        "ERROR\n12:00:00\nodd payload\n[object Object]",
      ].join("\n\n"),
    );
  });

  it("writes nothing to the clipboard for an empty log, and the text otherwise", async () => {
    const clipboard = { writeText: vi.fn(async () => undefined) };
    const { result } = renderHook(() => useDebugLog(clipboard));
    await act(() => result.current.copy());
    expect(clipboard.writeText).not.toHaveBeenCalled();
    act(() => result.current.addDebugEntry(entry({ source: "error", label: "a" })));
    await act(() => result.current.copy());
    expect(clipboard.writeText).toHaveBeenCalledExactlyOnceWith(expect.stringContaining("ERROR"));
    act(() => result.current.clear());
    expect(result.current.entries).toEqual([]);
  });

  it("makes ids from the time and a kebab-case tag", () => {
    expect(debugEntryId("client", "updater/error", 1700)).toBe("1700-client-updater-error");
  });
});

describe("terminal codes in payloads", () => {
  it.each([
    ["raw in a text", "\u001b[31merror\u001b[0m: boom\u001b[2K", "error: boom"],
    ["escaped by JSON", { line: "\u001b[1;33mwarn\u001b[m" }, '{\n  "line": "warn"\n}'],
    ["none", "a [31m plain bracket", "a [31m plain bracket"],
  ])("are dropped: %s", (_name, payload, shown) => {
    expect(formatDebugPayload(payload)).toBe(shown);
  });
});
