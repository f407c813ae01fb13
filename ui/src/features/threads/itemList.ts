// A thread's items as a persistent list: changing or appending an item makes a new list that shares all
// but one path of 32-slot nodes with the old one (a 32-way tree of the older items and a tail of the newest
// ones), so a streamed event costs the same in a thread of ten items as in one of a hundred thousand, and
// every older list stays as it was for the views that still hold it.
import type { ThreadItem } from "./threadItems";

// What the views read of an item list: arrays and ItemLists both serve.
export interface ItemSeq {
  readonly length: number;
  at(index: number): ThreadItem | undefined;
}

const BITS = 5;
const WIDTH = 1 << BITS;
const MASK = WIDTH - 1;

// An inner node holds nodes, a leaf holds items; every leaf but the tail holds WIDTH items.
type Node = readonly unknown[];

const newPath = (level: number, leaf: Node): Node => (level === 0 ? leaf : [newPath(level - BITS, leaf)]);

export class ItemList implements ItemSeq, Iterable<ThreadItem> {
  static readonly empty = new ItemList(0, BITS, [], []);

  private constructor(
    readonly length: number,
    private readonly shift: number,
    private readonly root: Node,
    private readonly tail: readonly ThreadItem[],
  ) {}

  static from(items: readonly ThreadItem[] | ItemList): ItemList {
    if (items instanceof ItemList) return items;
    const length = items.length;
    const tailStart = tailOffsetOf(length);
    let nodes: Node[] = [];
    for (let at = 0; at < tailStart; at += WIDTH) nodes.push(items.slice(at, at + WIDTH));
    let shift = BITS;
    while (nodes.length > WIDTH) {
      const parents: Node[] = [];
      for (let at = 0; at < nodes.length; at += WIDTH) parents.push(nodes.slice(at, at + WIDTH));
      nodes = parents;
      shift += BITS;
    }
    const list = new ItemList(length, shift, nodes, items.slice(tailStart));
    return list;
  }

  private get tailOffset(): number {
    return tailOffsetOf(this.length);
  }

  // The leaf that holds `index` (which must be in range).
  private leafOf(index: number): readonly ThreadItem[] {
    if (index >= this.tailOffset) return this.tail;
    let node = this.root;
    for (let level = this.shift; level > 0; level -= BITS) node = node[(index >>> level) & MASK] as Node;
    return node as readonly ThreadItem[];
  }

  at(index: number): ThreadItem | undefined {
    if (index < 0) index += this.length;
    if (index < 0 || index >= this.length) return undefined;
    return this.leafOf(index)[index & MASK];
  }

  // The list with `item` at `index`; an index equal to the length appends.
  set(index: number, item: ThreadItem): ItemList {
    if (index === this.length) return this.push(item);
    if (index < 0 || index > this.length) throw new RangeError(`item index ${index} outside 0..${this.length}`);
    if (index >= this.tailOffset) {
      const tail = this.tail.slice();
      tail[index & MASK] = item;
      return new ItemList(this.length, this.shift, this.root, tail);
    }
    return new ItemList(this.length, this.shift, assoc(this.shift, this.root, index, item), this.tail);
  }

  push(item: ThreadItem): ItemList {
    if (this.length - this.tailOffset < WIDTH) return new ItemList(this.length + 1, this.shift, this.root, [...this.tail, item]);
    // The full tail moves into the tree; the tree grows a level when its root is full.
    if (this.length >>> BITS > 1 << this.shift) {
      const root = [this.root, newPath(this.shift, this.tail)];
      return new ItemList(this.length + 1, this.shift + BITS, root, [item]);
    }
    return new ItemList(this.length + 1, this.shift, pushTail(this.length, this.shift, this.root, this.tail), [item]);
  }

  *[Symbol.iterator](): Iterator<ThreadItem> {
    for (let at = 0; at < this.length; at += WIDTH) yield* this.leafOf(at);
  }

  // The items as a new array. Not kept: a save asks for it once per list, and a kept copy would hold a
  // pointer per item for as long as the list is the thread's newest.
  toArray(): ThreadItem[] {
    const array: ThreadItem[] = [];
    for (let at = 0; at < this.length; at += WIDTH) array.push(...this.leafOf(at));
    return array;
  }
}

const tailOffsetOf = (length: number) => (length < WIDTH ? 0 : ((length - 1) >>> BITS) << BITS);

function assoc(level: number, node: Node, index: number, item: ThreadItem): Node {
  const copy = node.slice();
  if (level === 0) copy[index & MASK] = item;
  else {
    const slot = (index >>> level) & MASK;
    copy[slot] = assoc(level - BITS, node[slot] as Node, index, item);
  }
  return copy;
}

function pushTail(length: number, level: number, parent: Node, leaf: Node): Node {
  const slot = ((length - 1) >>> level) & MASK;
  const copy = parent.slice();
  if (level === BITS) copy[slot] = leaf;
  else {
    const child = parent[slot] as Node | undefined;
    copy[slot] = child ? pushTail(length, level - BITS, child, leaf) : newPath(level - BITS, leaf);
  }
  return copy;
}
