// How the transcript's list scrolls: a virtualised list (only the rows in view and a few beyond are in the
// page) that opens at the thread's end, follows new content while the reader is near the bottom and stays
// put otherwise, and parses the messages just outside the view while the page is idle.
import { observeElementOffset, useVirtualizer, type Virtualizer } from "@tanstack/react-virtual";
import { useCallback, useEffect, useLayoutEffect, useRef, type RefObject } from "react";
import type { ThreadItem } from "../threads";
import { warmMessage } from "./MessageRows";
import type { FileLinkHandlers } from "./rowContext";
import { isRun, takeChangedFrom, type Entry, type Layout } from "./transcriptLayout";

// Distance from the bottom within which the view keeps following.
const FOLLOW_DISTANCE = 120;
// Entries on each side of the rendered ones whose text is parsed ahead.
const WARM_AHEAD = 30;

// A first guess of an entry's height before it is measured, from its kind and text length. The list asks for
// the guesses of the rows from the first changed one on (see rebuildFrom): a short text's guess is made again
// each time, which costs less than keeping it; a long text's is kept with its item (items are immutable, so a
// streamed delta recomputes one guess, not all).
const KEPT_GUESS_LENGTH = 256;
const messageGuesses = new WeakMap<ThreadItem, number>();

function messageGuess(item: Extract<ThreadItem, { kind: "message" }>): number {
  let lines = 1 + Math.floor(item.text.length / 90);
  for (let at = item.text.indexOf("\n"); at >= 0; at = item.text.indexOf("\n", at + 1)) lines += 1;
  return item.role === "user" ? Math.min(200, 44 + 22 * lines) : 24 + 24 * lines;
}

function estimatedHeight(entry: Entry | undefined): number {
  if (!entry) return 60;
  if (isRun(entry)) return entry.type === "group" ? 40 : 12 + 22 * entry.items.length;
  if (entry.kind !== "message") return 56;
  if (entry.text.length < KEPT_GUESS_LENGTH) return messageGuess(entry);
  let guess = messageGuesses.get(entry);
  if (guess === undefined) {
    guess = messageGuess(entry);
    messageGuesses.set(entry, guess);
  }
  return guess;
}

// The list's positions are rebuilt from the first row that changed, not from the top: the list itself
// starts again from the top whenever its row count or key function changes (a new row streamed in), and
// would then look up the size of every row of a long thread on each render. The key and guess functions
// read the layout's entries, which keep their place, so that they stay the same functions.
type Positions = { pendingMin: number | null; getMeasurementOptions(): unknown; _singleLaneMeasurements: unknown };

function rebuildFrom(virtualizer: Virtualizer<HTMLDivElement, Element>, from: number) {
  const positions = virtualizer as unknown as Positions;
  // Nothing laid out yet: the first build starts at the top.
  if (!positions._singleLaneMeasurements) return;
  const pending = positions.pendingMin;
  // Takes the new count (which forgets any pending start) before the start is set.
  positions.getMeasurementOptions();
  positions.pendingMin = pending === null ? from : Math.min(pending, from);
}

export function useTranscriptVirtualizer(layout: Layout, scroller: RefObject<HTMLDivElement | null>) {
  const { entries } = layout;
  const getItemKey = useCallback((index: number) => entries[index]?.id ?? index, [entries]);
  const estimateSize = useCallback((index: number) => estimatedHeight(entries[index]), [entries]);
  const virtualizer = useVirtualizer({
    count: entries.length,
    getScrollElement: () => scroller.current,
    estimateSize,
    overscan: 3,
    getItemKey,
    // A thread opens at its end, and scrolling renders without forcing a synchronous commit per event.
    // Before the list is measured, the window's height stands for its own, so that the first render
    // already fills the view.
    initialOffset: () => entries.length * 400,
    initialRect: { width: 0, height: typeof window === "undefined" ? 0 : window.innerHeight },
    useFlushSync: false,
    // The list hears the real offset only from scroll events: a thread too short to scroll sends none,
    // so the offset of such a thread is read once after the first frame as well. (A longer one is still
    // being moved to its end then: reading it early would draw its first rows for a frame.)
    observeElementOffset: (instance, report) => {
      const stop = observeElementOffset(instance, report);
      const frame = requestAnimationFrame(() => {
        const element = instance.scrollElement;
        if (element && element.scrollHeight <= element.clientHeight) report(element.scrollTop, false);
      });
      return () => {
        cancelAnimationFrame(frame);
        stop?.();
      };
    },
  });
  rebuildFrom(virtualizer, takeChangedFrom(layout));
  return virtualizer;
}

// Follows the end while the reader is near it: at once when another thread is shown, after each new item or
// change of the working state, and when rows are measured taller.
export function useFollowEnd({
  scroller,
  content,
  following,
  entries,
  virtualizer,
  threadId,
  lastKey,
  isProcessing,
}: {
  scroller: RefObject<HTMLDivElement | null>;
  content: RefObject<HTMLDivElement | null>;
  following: RefObject<boolean>;
  entries: Entry[];
  virtualizer: Virtualizer<HTMLDivElement, Element>;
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
    if (entries.length) virtualizer.scrollToIndex(entries.length - 1, { align: "end" });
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
