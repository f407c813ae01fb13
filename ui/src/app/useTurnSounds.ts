import { useEffect, useMemo, useRef } from "react";
import { onWindowFocusChanged } from "../bridge/shell";
import { useAppServerEvents } from "../features/threads";
import type { DebugEntry } from "../services/debugLog";
import { playNotificationSound } from "../services/sounds";
import { createTurnSounds } from "../services/turnSounds";

// Plays the notification sounds for long turns that end while the window is in the background. Focus
// follows the window's focus and blur and the document's visibility; it starts as whether the document
// has the focus.
export function useTurnSounds(enabled: boolean, addDebugEntry: (entry: DebugEntry) => void): void {
  const focused = useRef(typeof document !== "undefined" && document.hasFocus());
  const latest = useRef({ enabled, addDebugEntry });
  latest.current = { enabled, addDebugEntry };

  useEffect(() => {
    const onVisibility = () => {
      focused.current = document.visibilityState === "visible";
    };
    const unlisten = onWindowFocusChanged((value) => {
      focused.current = value;
    });
    document.addEventListener("visibilitychange", onVisibility);
    return () => {
      unlisten();
      document.removeEventListener("visibilitychange", onVisibility);
    };
  }, []);

  const handlers = useMemo(
    () =>
      createTurnSounds({
        now: () => Date.now(),
        isFocused: () => focused.current,
        isEnabled: () => latest.current.enabled,
        play: (kind) => playNotificationSound(kind, latest.current.addDebugEntry),
      }),
    [],
  );
  useAppServerEvents(handlers);
}
