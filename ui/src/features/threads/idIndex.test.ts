import { describe, expect, it } from "vitest";
import { IdIndex } from "./idIndex";

function indexOf(ids: string[]) {
  const index = new IdIndex((place) => ids[place]);
  ids.forEach((id, place) => index.add(id, place));
  return index;
}

describe("IdIndex", () => {
  it("answers the first place of each id, across growth, and nothing for an unknown id", () => {
    for (const count of [0, 1, 31, 32, 33, 5_000]) {
      const ids = Array.from({ length: count }, (_, n) => `item-${n}`);
      const index = indexOf(ids);
      expect(index.size).toBe(count);
      for (const place of [0, count >> 1, count - 1]) if (count) expect(index.get(ids[place])).toBe(place);
      expect(index.get("item-unknown")).toBeUndefined();
      expect(index.get("")).toBeUndefined();
    }
  });

  it("keeps the first place of an id that comes again", () => {
    const index = indexOf(["a", "b", "a", "c", "b"]);
    expect([index.get("a"), index.get("b"), index.get("c"), index.size]).toEqual([0, 1, 3, 3]);
  });

  it("tells apart ids that share a slot", () => {
    // More ids than slots at the start, all short: many share their first slot.
    const ids = Array.from({ length: 200 }, (_, n) => String.fromCharCode(65 + (n % 26)) + Math.floor(n / 26));
    const index = indexOf(ids);
    ids.forEach((id, place) => expect(index.get(id)).toBe(place));
  });
});
