import { act, renderHook } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { useComposerDraft } from "./useComposerDraft";

describe("the caret after the page sets the composer's text", () => {
  afterEach(() => vi.unstubAllGlobals());

  it("is placed at once, and a late frame does not move it back into what was typed since", () => {
    const frames: FrameRequestCallback[] = [];
    vi.stubGlobal("requestAnimationFrame", (callback: FrameRequestCallback) => frames.push(callback));
    const area = document.createElement("textarea");
    document.body.append(area);
    const { result } = renderHook(() => useComposerDraft("t1", { current: area }));

    // A chip removed: the text becomes "look at " with the caret at its end.
    act(() => result.current.setText("look at ", 8));
    expect([area.value, area.selectionStart]).toEqual(["look at ", 8]);

    // The user types "@" before the page's next frame.
    area.value = "look at @";
    area.setSelectionRange(9, 9);
    for (const frame of frames.splice(0)) frame(0);
    expect(area.selectionStart).toBe(9);
    area.remove();
  });
});
