import { describe, expect, it } from "vitest";
import { createTurnSounds } from "./turnSounds";
import type { SoundKind } from "./sounds";

function setup(options: { focused?: boolean; enabled?: boolean } = {}) {
  let time = 1_000_000;
  const plays: SoundKind[] = [];
  const sounds = createTurnSounds({
    now: () => time,
    isFocused: () => options.focused ?? false,
    isEnabled: () => options.enabled ?? true,
    play: (kind) => plays.push(kind),
  });
  return { sounds, plays, advance: (ms: number) => (time += ms) };
}

describe("turn sounds", () => {
  it.each([
    { name: "59 s unfocused", ms: 59_000, focused: false, enabled: true, want: [] },
    { name: "61 s unfocused", ms: 61_000, focused: false, enabled: true, want: ["success"] },
    { name: "61 s focused", ms: 61_000, focused: true, enabled: true, want: [] },
    { name: "61 s with sounds off", ms: 61_000, focused: false, enabled: false, want: [] },
  ])("a turn of $name", ({ ms, focused, enabled, want }) => {
    const { sounds, plays, advance } = setup({ focused, enabled });
    sounds.onTurnStarted("w", "t", "turn-1");
    advance(ms);
    sounds.onTurnCompleted("w", "t", "turn-1");
    expect(plays).toEqual(want);
  });

  it("plays once when the final message and the completion arrive together", () => {
    const { sounds, plays, advance } = setup();
    sounds.onTurnStarted("w", "t", "turn-1");
    advance(70_000);
    sounds.onAgentMessageCompleted({ workspaceId: "w", threadId: "t" });
    advance(10);
    sounds.onTurnCompleted("w", "t", "turn-1");
    expect(plays).toEqual(["success"]);
  });

  it("plays the error sound for a final error and nothing for one that will be retried", () => {
    const { sounds, plays, advance } = setup();
    sounds.onTurnStarted("w", "t", "turn-1");
    advance(65_000);
    sounds.onTurnError("w", "t", "turn-1", { willRetry: true });
    expect(plays).toEqual([]);
    sounds.onTurnError("w", "t", "turn-1", { willRetry: false });
    expect(plays).toEqual(["error"]);
  });

  it("times a turn it did not see start from the thread's first activity, and only once", () => {
    const { sounds, plays, advance } = setup();
    sounds.onItemStarted("w", "t");
    advance(30_000);
    sounds.onAgentMessageDelta({ workspaceId: "w", threadId: "t" });
    advance(31_000);
    sounds.onTurnCompleted("w", "t", "unknown");
    advance(5_000);
    sounds.onTurnCompleted("w", "t", "unknown");
    expect(plays).toEqual(["success"]);
  });

  it("keeps threads apart", () => {
    const { sounds, plays, advance } = setup();
    sounds.onTurnStarted("w", "a", "1");
    sounds.onTurnStarted("w", "b", "2");
    advance(61_000);
    sounds.onTurnCompleted("w", "a", "1");
    sounds.onTurnCompleted("w", "b", "2");
    expect(plays).toEqual(["success", "success"]);
  });
});
