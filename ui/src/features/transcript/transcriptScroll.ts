// How the transcript's list scrolls: a virtualised list (only the rows in view and a few beyond are in the
// page) that opens at the thread's end, follows new content while the reader is near the bottom and stays
// put otherwise, and parses the messages just outside the view while the page is idle.
import { useCallback, useEffect, useLayoutEffect, useReducer, useRef, type RefObject } from "react";
import type { ThreadItem } from "../threads";
import { warmMessage } from "./MessageRows";
import type { FileLinkHandlers } from "./rowContext";
import { RowPositions } from "./rowPositions";
import { isRun, takeChangedFrom, type Entry, type Layout } from "./transcriptLayout";

// Distance from the bottom within which the view keeps following.
const FOLLOW_DISTANCE = 120;
// Entries on each side of the rendered ones whose text is parsed ahead.
const WARM_AHEAD = 30;

// A first guess of an entry's height before it is measured, from its kind and text length. The list asks for
// it once per row and change (RowPositions keeps it), so it is not kept here.
function messageGuess(item: Extract<ThreadItem, { kind: "message" }>): number {
  let lines = 1 + Math.floor(item.text.length / 90);
  for (let at = item.text.indexOf("\n"); at >= 0; at = item.text.indexOf("\n", at + 1)) lines += 1;
  return item.role === "user" ? Math.min(200, 44 + 22 * lines) : 24 + 24 * lines;
}

function estimatedHeight(entry: Entry | undefined): number {
  if (!entry) return 60;
  if (isRun(entry)) return entry.type === "group" ? 40 : 12 + 22 * entry.items.length;
  if (entry.kind !== "message") return 56;
  return messageGuess(entry);
}

const OVERSCAN = 3;
// Measured heights are kept in the browser's layout units (1/64 px), whole numbers: a fraction would take a
// heap number of its own for each measured row of a long thread.
const LAYOUT_UNITS = 64;

export interface VirtualRow {
  index: number;
  key: string | number;
  start: number;
}

export interface TranscriptRows {
  // The rows in view and OVERSCAN beyond on each side.
  rows: VirtualRow[];
  totalSize: number;
  // The rows in view.
  range: { startIndex: number; endIndex: number };
  // The ref of each drawn row (with its data-index): its height is measured while it is drawn.
  measureElement: (element: HTMLElement | null) => (() => void) | undefined;
}

const rowKey = (entries: Entry[], index: number) => entries[index]?.id ?? index;

// The transcript's virtual list: only the rows in view and OVERSCAN beyond are drawn. Row positions are
// taken again from the layout's first changed entry on (RowPositions), measured heights are kept by row
// key so that a row drawn again keeps its place, and a row above the view that is measured taller or
// shorter moves the scroll position with it, so that what the reader looks at stays put. Before anything
// scrolled, the view stands at the list's end (a thread opens at its end).
export function useTranscriptRows(layout: Layout, scroller: RefObject<HTMLDivElement | null>): TranscriptRows {
  const { entries } = layout;
  const [, redraw] = useReducer((count: number) => count + 1, 0);
  const state = useRef<{
    positions: RowPositions;
    // Heights in layout units by row key.
    measured: Map<string | number, number>;
    offset: number | null;
    height: number;
    drawn: { startIndex: number; endIndex: number };
  } | null>(null);
  const list = (state.current ??= {
    positions: new RowPositions(),
    measured: new Map(),
    offset: null,
    height: typeof window === "undefined" ? 0 : window.innerHeight,
    drawn: { startIndex: 0, endIndex: -1 },
  });
  const { positions, measured } = list;
  positions.sync(entries.length, takeChangedFrom(layout), (index) => {
    const units = measured.get(rowKey(entries, index));
    return units === undefined ? estimatedHeight(entries[index]) : units / LAYOUT_UNITS;
  });

  const viewOf = () => {
    const total = positions.total();
    const offset = list.offset ?? Math.max(0, total - list.height);
    return positions.visible(offset, list.height);
  };
  const range = viewOf();
  list.drawn = range;

  // Scrolling and a resized view draw again only when the rows in view change.
  useEffect(() => {
    const element = scroller.current;
    if (!element) return;
    const read = () => {
      list.offset = element.scrollTop;
      list.height = element.clientHeight || list.height;
      const next = viewOf();
      if (next.startIndex !== list.drawn.startIndex || next.endIndex !== list.drawn.endIndex) redraw();
    };
    element.addEventListener("scroll", read, { passive: true });
    const observer = new ResizeObserver(read);
    observer.observe(element);
    return () => {
      element.removeEventListener("scroll", read);
      observer.disconnect();
    };
    // The positions and the view's state live in `list`, which stays the same object.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [scroller]);

  const entriesRef = useRef(entries);
  entriesRef.current = entries;
  const rowObserver = useRef<ResizeObserver | null>(null);
  const measureElement = useCallback((element: HTMLElement | null) => {
    if (!element || typeof ResizeObserver === "undefined") return undefined;
    const observer = (rowObserver.current ??= new ResizeObserver((changes) => {
      let moved = 0;
      let changed = false;
      const offset = list.offset ?? Math.max(0, positions.total() - list.height);
      for (const change of changes) {
        const row = change.target as HTMLElement;
        if (!row.isConnected) continue;
        const index = Number(row.dataset.index);
        const units = Math.round((change.borderBoxSize?.[0]?.blockSize ?? row.getBoundingClientRect().height) * LAYOUT_UNITS);
        if (!Number.isInteger(index) || index >= positions.count) continue;
        measured.set(rowKey(entriesRef.current, index), units);
        const size = units / LAYOUT_UNITS;
        const start = positions.startOf(index);
        const delta = positions.setSize(index, size);
        if (delta === 0) continue;
        changed = true;
        if (start < offset) moved += delta;
      }
      const element = scroller.current;
      if (moved && element) element.scrollTop += moved;
      if (changed) redraw();
    }));
    observer.observe(element);
    return () => observer.unobserve(element);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);
  useEffect(() => () => rowObserver.current?.disconnect(), []);

  const first = Math.max(0, range.startIndex - OVERSCAN);
  const last = Math.min(entries.length - 1, range.endIndex + OVERSCAN);
  const rows: VirtualRow[] = [];
  for (let index = first; index <= last; index += 1) rows.push({ index, key: rowKey(entries, index), start: positions.startOf(index) });
  return { rows, totalSize: positions.total(), range, measureElement };
}

// Follows the end while the reader is near it: at once when another thread is shown, after each new item or
// change of the working state, and when rows are measured taller.
export function useFollowEnd({
  scroller,
  content,
  following,
  entries,
  threadId,
  lastKey,
  isProcessing,
}: {
  scroller: RefObject<HTMLDivElement | null>;
  content: RefObject<HTMLDivElement | null>;
  following: RefObject<boolean>;
  entries: Entry[];
  threadId: string | null;
  lastKey: string;
  isProcessing: boolean;
}) {
  const toBottom = useCallback(() => {
    const element = scroller.current;
    if (element) element.scrollTop = element.scrollHeight;
  }, []);
  // At the next frame, and again two frames later when the new rows have been measured. Reading the
  // list's height forces a layout, which the frame does anyway before it paints: many renders between two
  // frames (a streaming thread) then cost one.
  const followFrame = useRef(0);
  const followNow = useCallback(() => {
    if (!following.current || followFrame.current) return;
    followFrame.current = requestAnimationFrame(() => {
      followFrame.current = 0;
      if (!following.current) return;
      toBottom();
      requestAnimationFrame(() => requestAnimationFrame(() => following.current && toBottom()));
    });
  }, [toBottom]);
  useEffect(() => () => cancelAnimationFrame(followFrame.current), []);

  // Another thread: jump to its end at once and follow again.
  useLayoutEffect(() => {
    following.current = true;
    toBottom();
    followNow();
    // Only a change of thread moves the reader.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [threadId]);

  useLayoutEffect(() => followNow(), [lastKey, isProcessing, followNow]);

  // Rows measured taller (or a group opened) keep the end in sight while following.
  useEffect(() => {
    const element = content.current;
    if (!element) return;
    const observer = new ResizeObserver(() => following.current && toBottom());
    observer.observe(element);
    return () => observer.disconnect();
  }, [toBottom, threadId, entries.length === 0]);

  // Whether the reader is near the bottom, read once a frame at its start: reading sizes inside every
  // scroll event would force a layout of rows the list has just changed.
  useEffect(() => {
    const element = scroller.current;
    if (!element) return;
    let pending = 0;
    const check = () => {
      pending = 0;
      following.current = element.scrollHeight - element.scrollTop - element.clientHeight <= FOLLOW_DISTANCE;
    };
    const onScroll = () => {
      if (!pending) pending = requestAnimationFrame(check);
    };
    element.addEventListener("scroll", onScroll, { passive: true });
    return () => {
      element.removeEventListener("scroll", onScroll);
      cancelAnimationFrame(pending);
    };
  }, [entries.length === 0]);
}

// While the page is idle, the messages just outside the rendered rows are parsed ahead, so that scrolling
// mounts them without parsing.
export function useWarmAhead(layout: Layout, range: { startIndex: number; endIndex: number } | null, links: FileLinkHandlers) {
  const { entries, version } = layout;
  const firstShown = range?.startIndex ?? 0;
  const lastShown = range?.endIndex ?? 0;
  useEffect(() => {
    if (!entries.length || typeof requestIdleCallback !== "function") return;
    const order: number[] = [];
    for (let step = 1; step <= WARM_AHEAD; step += 1) order.push(firstShown - step, lastShown + step);
    let next = 0;
    let handle = 0;
    const work = (deadline: IdleDeadline) => {
      while (next < order.length && deadline.timeRemaining() > 2) {
        const entry = entries[order[next++]];
        if (entry && !isRun(entry)) warmMessage(entry, links);
      }
      if (next < order.length) handle = requestIdleCallback(work);
    };
    handle = requestIdleCallback(work);
    return () => cancelIdleCallback(handle);
  }, [entries, version, firstShown, lastShown, links]);
}
