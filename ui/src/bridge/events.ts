// The event bus: one bridge listener per backend event name, shared by any number of subscribers.
// A listener exists exactly while its event has subscribers; a subscriber that throws never stops
// delivery to the others.

import { useEffect, useLayoutEffect, useRef } from "react";
import { bridge, type Unlisten } from "./transport";
import type { AppServerEvent, AppSettings, DictationEvent, DictationModelStatus, TerminalOutput } from "./types";

export type Listen = (event: string, handler: (payload: unknown) => void) => Promise<Unlisten>;

export interface SubscribeOptions {
  // Called once when the bridge listener this subscription asked for could not be set up.
  onError?: (error: unknown) => void;
}

export type Subscribe<T> = (callback: (payload: T) => void, options?: SubscribeOptions) => () => void;

function removeQuietly(remove: Unlisten) {
  try {
    const result: unknown = remove();
    if (result instanceof Promise) result.catch(() => undefined);
  } catch {
    // A listener that cannot be removed is left to the page's unload.
  }
}

// `withoutPayload`: subscribers of menu events are called without a value.
export function createEventHub<T>(event: string, listen: Listen, withoutPayload = false): Subscribe<T> {
  const subscribers = new Set<{ callback: (payload: T) => void }>();
  let remove: Unlisten | null = null;
  let pending = false;

  const deliver = (payload: unknown) => {
    for (const subscriber of [...subscribers]) {
      if (!subscribers.has(subscriber)) continue;
      try {
        if (withoutPayload) (subscriber.callback as () => void)();
        else subscriber.callback(payload as T);
      } catch (error) {
        console.error(`[events] ${event} listener failed`, error);
      }
    }
  };

  const start = (options?: SubscribeOptions) => {
    pending = true;
    let request: Promise<Unlisten>;
    try {
      request = listen(event, deliver);
    } catch (error) {
      request = Promise.reject(error);
    }
    request.then(
      (unlisten) => {
        pending = false;
        if (subscribers.size === 0) removeQuietly(unlisten);
        else remove = unlisten;
      },
      (error) => {
        pending = false;
        options?.onError?.(error);
      },
    );
  };

  return (callback, options) => {
    const subscriber = { callback };
    subscribers.add(subscriber);
    if (!remove && !pending) start(options);
    return () => {
      if (!subscribers.delete(subscriber)) return;
      if (subscribers.size > 0 || !remove) return;
      const unlisten = remove;
      remove = null;
      removeQuietly(unlisten);
    };
  };
}

export const listenThroughBridge: Listen = (event, handler) => bridge().listen(event, handler);

export const subscribeAppServerEvents = createEventHub<AppServerEvent>("app-server-event", listenThroughBridge);
export const subscribeTerminalOutput = createEventHub<TerminalOutput>("terminal-output", listenThroughBridge);
export const subscribeDictationEvents = createEventHub<DictationEvent>("dictation-event", listenThroughBridge);
export const subscribeDictationDownload = createEventHub<DictationModelStatus>(
  "dictation-download",
  listenThroughBridge,
);
export const subscribeCloudRunEvents = createEventHub<Record<string, unknown>>("cloud-run-event", listenThroughBridge);
export const subscribeAppSettingsChanged = createEventHub<AppSettings>("app-settings-changed", listenThroughBridge);
export const subscribeOpenSettings = createEventHub<string | null>("open-settings", listenThroughBridge);
export const subscribeUpdaterCheck = createEventHub<void>("updater-check", listenThroughBridge, true);
export const subscribeMenuAddWorkspace = createEventHub<void>("menu-add-workspace", listenThroughBridge, true);
// The page's kept texts changed by another page of the program: {changes: {key: text or null}, from: writer}.
export const subscribePageStorageChanged = createEventHub<{ changes: Record<string, string | null>; from: string }>(
  "page-storage-changed",
  listenThroughBridge,
);
// The program is stopping: whatever a page has not written yet goes out now (its next start serves at a new address).
export const subscribeAppStopping = createEventHub<void>("app-stopping", listenThroughBridge, true);
// An entry of the window's Help menu: "feedback", "changelog" or "community".
export const subscribeMenuHelp = createEventHub<string>("menu-help", listenThroughBridge);

// Holds one subscription while mounted and enabled, and always calls the latest handler, so a
// re-render with a new handler neither resubscribes nor loses events.
export function useBackendEvent<T>(
  subscribe: Subscribe<T>,
  handler: (payload: T) => void,
  options: { enabled?: boolean; onError?: (error: unknown) => void } = {},
): void {
  const { enabled = true } = options;
  const handlerRef = useRef(handler);
  const onErrorRef = useRef(options.onError);
  useLayoutEffect(() => {
    handlerRef.current = handler;
    onErrorRef.current = options.onError;
  });
  useEffect(() => {
    if (!enabled) return undefined;
    return subscribe((payload) => handlerRef.current(payload), {
      onError: (error) => onErrorRef.current?.(error),
    });
  }, [subscribe, enabled]);
}
