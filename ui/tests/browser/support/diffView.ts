// The review's diff view as the diff library draws it.
import type { Locator } from "playwright-core";

// Waits until a file's lines carry the highlighter's tokens. The lines are drawn plain first and drawn again once
// the highlighter's worker has their tokens; that redraw replaces a hovered line and hides its comment button
// until the pointer moves, so a test hovers a line only after it.
export function highlighted(block: Locator): Promise<void> {
  return block.locator("[data-line] span[style*='--diffs-token']").first().waitFor();
}
