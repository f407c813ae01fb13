// Where each item id first stands in a thread's list: an open-addressing hash table of places only (4 bytes a
// slot, at most three quarters full). The ids themselves are read back from the list (`idAt`), so the index keeps no
// string and no per-id object: a long thread's index costs a few bytes an item instead of a Map's entry.
export class IdIndex {
  // A slot holds place + 1; 0 is empty.
  private slots = new Int32Array(64);
  private count = 0;

  constructor(private readonly idAt: (place: number) => string | undefined) {}

  get size(): number {
    return this.count;
  }

  // The first place of `id`, or undefined.
  get(id: string): number | undefined {
    const mask = this.slots.length - 1;
    for (let slot = hashOf(id) & mask; ; slot = (slot + 1) & mask) {
      const held = this.slots[slot];
      if (held === 0) return undefined;
      if (this.idAt(held - 1) === id) return held - 1;
    }
  }

  // Records `place` for `id` unless the id already has a place.
  add(id: string, place: number) {
    if (this.get(id) !== undefined) return;
    if ((this.count + 1) * 4 > this.slots.length * 3) this.grow();
    this.put(hashOf(id), place);
    this.count += 1;
  }

  private put(hash: number, place: number) {
    const mask = this.slots.length - 1;
    let slot = hash & mask;
    while (this.slots[slot] !== 0) slot = (slot + 1) & mask;
    this.slots[slot] = place + 1;
  }

  private grow() {
    const old = this.slots;
    this.slots = new Int32Array(old.length * 2);
    for (const held of old) if (held !== 0) this.put(hashOf(this.idAt(held - 1) ?? ""), held - 1);
  }
}

// FNV-1a over the UTF-16 code units.
function hashOf(text: string): number {
  let hash = 0x811c9dc5;
  for (let at = 0; at < text.length; at += 1) hash = Math.imul(hash ^ text.charCodeAt(at), 0x01000193);
  return hash >>> 0;
}
