import { describe, expect, it } from "vitest";
import { BUFFER_LIMIT, clearsScreen, newTerminalId, OutputBuffer, sessionKey } from "./terminalModel";

describe("terminal output buffers", () => {
  it("recognises the clear-screen sequences", () => {
    for (const [data, clears] of [
      ["\x1b[2J", true],
      ["\x1b[3J", true],
      ["\x1b[H", true],
      ["\x1b[1;1H", true],
      ["before\x1bcafter", true],
      ["\x1b[31mred\x1b[0m", false],
      ["[2J without escape", false],
      ["\x1b[K", false],
    ] as const) {
      expect(clearsScreen(data), JSON.stringify(data)).toBe(clears);
    }
  });

  it("keeps only the output since the last clear", () => {
    const buffer = new OutputBuffer();
    buffer.add("old line\r\n");
    buffer.add("\x1b[H\x1b[2Jfresh");
    buffer.add(" and more");
    expect(buffer.text()).toBe("\x1b[H\x1b[2Jfresh and more");
  });

  it("keeps the newest 200000 characters of a long stream", () => {
    const buffer = new OutputBuffer();
    let written = "";
    for (let index = 0; index < 5000; index++) {
      const chunk = `${index} ${"y\n".repeat(40)}`;
      buffer.add(chunk);
      written += chunk;
    }
    const text = buffer.text();
    expect(text.length).toBe(BUFFER_LIMIT);
    expect(text).toBe(written.slice(-BUFFER_LIMIT));
    buffer.add("tail");
    expect(buffer.text()).toBe((written + "tail").slice(-BUFFER_LIMIT));
  });

  it("names sessions as the backend does and makes fresh ids", () => {
    expect(sessionKey("w1", "t1")).toBe("w1:t1");
    expect(newTerminalId()).not.toBe(newTerminalId());
  });
});
