// Where each row of the transcript's virtual list stands: its height (measured, else guessed) and its
// top, in flat arrays that grow in blocks. A change names the first row it touches, and the tops are
// summed again only from there, when next asked: a row streamed in at the end of a long thread costs the
// work of that row, not of the thread.
const BLOCK = 1024;

export class RowPositions {
  private sizes: Float64Array = new Float64Array(64);
  private starts: Float64Array = new Float64Array(64);
  private rows = 0;
  // Tops are right below this row.
  private settledTo = 0;

  get count(): number {
    return this.rows;
  }

  // Takes a row count and the first row that changed: the rows from there get their heights from `sizeOf`.
  sync(count: number, changedFrom: number, sizeOf: (index: number) => number) {
    if (count > this.sizes.length) {
      // An eighth more than asked, in whole blocks: doubling would leave up to half of a long thread's
      // arrays unused, and a row streamed in at a time copies them only once per block.
      const capacity = Math.ceil((count + (count >> 3)) / BLOCK) * BLOCK;
      this.sizes = grown(this.sizes, capacity);
      this.starts = grown(this.starts, capacity);
    }
    const from = Math.max(0, Math.min(changedFrom, this.rows, count));
    for (let index = from; index < count; index += 1) this.sizes[index] = sizeOf(index);
    this.rows = count;
    this.settledTo = Math.min(this.settledTo, from, count);
  }

  // Sets one row's height; answers by how much it changed.
  setSize(index: number, size: number): number {
    if (index < 0 || index >= this.rows) return 0;
    const delta = size - this.sizes[index];
    if (delta === 0) return 0;
    this.sizes[index] = size;
    this.settledTo = Math.min(this.settledTo, index);
    return delta;
  }

  sizeOf(index: number): number {
    return this.sizes[index];
  }

  startOf(index: number): number {
    this.settle();
    return this.starts[index];
  }

  total(): number {
    if (this.rows === 0) return 0;
    this.settle();
    return this.starts[this.rows - 1] + this.sizes[this.rows - 1];
  }

  // The row at `offset` (the last row past the end, the first before the start).
  indexAt(offset: number): number {
    this.settle();
    let low = 0;
    let high = this.rows - 1;
    while (low < high) {
      const middle = (low + high + 1) >>> 1;
      if (this.starts[middle] <= offset) low = middle;
      else high = middle - 1;
    }
    return low;
  }

  // The rows that cover the view from `offset`, `height` high (empty for no rows).
  visible(offset: number, height: number): { startIndex: number; endIndex: number } {
    if (this.rows === 0) return { startIndex: 0, endIndex: -1 };
    return { startIndex: this.indexAt(offset), endIndex: this.indexAt(offset + Math.max(0, height - 1)) };
  }

  private settle() {
    let index = this.settledTo;
    if (index >= this.rows) return;
    let top = index > 0 ? this.starts[index - 1] + this.sizes[index - 1] : 0;
    for (; index < this.rows; index += 1) {
      this.starts[index] = top;
      top += this.sizes[index];
    }
    this.settledTo = this.rows;
  }
}

function grown(array: Float64Array, capacity: number): Float64Array {
  const next = new Float64Array(capacity);
  next.set(array);
  return next;
}
