import { describe, expect, it } from "vitest";
import { RowPositions } from "./rowPositions";

describe("RowPositions", () => {
  it("places rows by their heights, re-reading heights only from the first changed row", () => {
    const positions = new RowPositions();
    const asked: number[] = [];
    const height = (index: number) => {
      asked.push(index);
      return 10 + index;
    };
    positions.sync(100, 0, height);
    expect([positions.startOf(0), positions.startOf(3), positions.total()]).toEqual([0, 10 + 11 + 12, 100 * 10 + 4950]);
    asked.length = 0;
    // Rows appended past the arrays' first size: only the new rows are asked for.
    positions.sync(200, 100, height);
    expect(asked).toEqual(Array.from({ length: 100 }, (_, n) => 100 + n));
    expect(positions.total()).toBe(200 * 10 + 19_900);
    // A measured row moves the rows after it, not the ones before.
    expect(positions.setSize(150, 160 + 40)).toBe(40);
    expect(positions.setSize(150, 200)).toBe(0);
    expect([positions.startOf(150), positions.startOf(151) - positions.startOf(150)]).toEqual([150 * 10 + 11_175, 200]);
    positions.sync(120, 120, height);
    expect(positions.total()).toBe(120 * 10 + 7140);
    // Rows streamed in one at a time past several blocks of the arrays keep the rows before them.
    for (let count = 121; count <= 2600; count += 1) positions.sync(count, count - 1, height);
    expect([positions.startOf(2599), positions.total()]).toEqual([2599 * 10 + 3_376_101, 2600 * 10 + 3_378_700]);
  });

  it.each([
    ["the top", 0, 25, { startIndex: 0, endIndex: 2 }],
    ["inside a row", 15, 10, { startIndex: 1, endIndex: 2 }],
    ["past the end", 500, 100, { startIndex: 9, endIndex: 9 }],
    ["before the start", -20, 15, { startIndex: 0, endIndex: 0 }],
  ])("tells the rows in view from %s", (_, offset, height, expected) => {
    const positions = new RowPositions();
    positions.sync(10, 0, () => 10);
    expect(positions.visible(offset, height)).toEqual(expected);
  });

  it("has no rows in view when empty", () => {
    expect(new RowPositions().visible(0, 100)).toEqual({ startIndex: 0, endIndex: -1 });
  });
});
