import { describe, expect, it } from "vitest";
import { ItemList } from "./itemList";
import type { ThreadItem } from "./threadItems";

const item = (n: number, text = ""): ThreadItem => ({ id: `i${n}`, kind: "message", role: "assistant", text });
const ids = (list: Iterable<ThreadItem>) => [...list].map((entry) => entry.id);

describe("ItemList", () => {
  // Sizes at the edges of the tail, a full root and a grown root.
  const sizes = [0, 1, 31, 32, 33, 64, 1024, 1056, 1057, 33_825];

  it("reads what it was made from or pushed, whether built whole or item by item", () => {
    for (const size of sizes) {
      const array = Array.from({ length: size }, (_, n) => item(n));
      let pushed = ItemList.empty;
      for (const entry of array) pushed = pushed.push(entry);
      for (const list of [ItemList.from(array), pushed]) {
        expect(list.length, `${size}`).toBe(size);
        expect(list.toArray()).toEqual(array);
        expect(ids(list)).toEqual(ids(array));
        for (const at of [0, size >> 1, size - 1]) if (size) expect(list.at(at)).toBe(array[at]);
        expect(list.at(-1)).toBe(array.at(-1));
        expect(list.at(size)).toBeUndefined();
      }
    }
  });

  it("changes one place in a new list and leaves the old one as it was", () => {
    for (const size of sizes.filter(Boolean)) {
      const array = Array.from({ length: size }, (_, n) => item(n));
      const list = ItemList.from(array);
      for (const at of [0, size >> 1, size - 1]) {
        const changed = list.set(at, item(at, "new"));
        expect(changed.at(at)).toEqual(item(at, "new"));
        expect(list.at(at)).toBe(array[at]);
        expect(changed.toArray().filter((entry, n) => entry !== array[n])).toHaveLength(1);
      }
      const grown = list.set(size, item(size));
      expect([grown.length, list.length]).toEqual([size + 1, size]);
      expect(grown.at(size)?.id).toBe(`i${size}`);
    }
    expect(() => ItemList.empty.set(2, item(2))).toThrow(RangeError);
  });
});
