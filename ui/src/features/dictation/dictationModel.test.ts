import { describe, expect, it } from "vitest";
import { barHeight, holdKeyName, insertTranscript, LEVEL_BARS, pushLevel } from "./dictationModel";

describe("dictation", () => {
  it("reads the hold key setting without case; anything else turns the key off", () => {
    for (const [setting, name] of [
      ["alt", "Alt"],
      ["ALT", "Alt"],
      ["shift", "Shift"],
      ["Control", "Control"],
      ["meta", "Meta"],
      ["", null],
      ["option", null],
      [null, null],
    ] as const) {
      expect(holdKeyName(setting), String(setting)).toBe(name);
    }
  });

  it("inserts a transcript at the cursor with the spaces a word needs and no double space", () => {
    for (const [value, start, end, transcript, text, cursor] of [
      ["hello", 5, 5, "world", "hello world", 11],
      ["hello ", 6, 6, "world", "hello world", 11],
      ["", 0, 0, "  hi  ", "hi", 2],
      ["ab", 1, 1, "X", "a X b", 4],
      ["say  now", 4, 4, "it", "say it now", 6],
      ["pick THIS one", 5, 9, "that", "pick that one", 9],
      ["end.", 4, 4, "Next", "end.Next", 8],
    ] as const) {
      expect(insertTranscript(value, start, end, transcript), `${value}|${transcript}`).toEqual({ text, cursor });
    }
    expect(insertTranscript("hello", 5, 5, "   ")).toBeNull();
  });

  it("keeps 36 bars, the newest last, clamped and raised to the floor", () => {
    let bars = new Array(LEVEL_BARS).fill(0);
    bars = pushLevel(bars, 2);
    bars = pushLevel(bars, 0.01);
    bars = pushLevel(bars, Number.NaN);
    expect(bars).toHaveLength(LEVEL_BARS);
    expect(bars.slice(-3)).toEqual([1, 0.08, 0.08]);
    expect(barHeight(0)).toBe(8);
    expect(barHeight(1)).toBe(100);
  });
});
