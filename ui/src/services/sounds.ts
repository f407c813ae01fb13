// Notification sounds: a short success chime and an error chime among the page's assets, played
// quietly. Failures are written to the debug log and never stop anything.

import errorSound from "../assets/error-notification.mp3";
import successSound from "../assets/success-notification.mp3";
import { errorText } from "../bridge/errors";
import { debugEntryId, type DebugEntry } from "./debugLog";

export type SoundKind = "success" | "error";

const FILES: Record<SoundKind, string> = { success: successSound, error: errorSound };

export function playNotificationSound(kind: SoundKind, addDebugEntry: (entry: DebugEntry) => void): void {
  const report = (label: string, payload: string) =>
    addDebugEntry({ id: debugEntryId("error", label), timestamp: Date.now(), source: "error", label, payload });
  const file = FILES[kind];
  let audio: HTMLAudioElement;
  try {
    audio = new Audio(file);
    audio.volume = 0.05;
    audio.preload = "auto";
  } catch (error) {
    report(`audio/${kind} init error`, errorText(error));
    return;
  }
  audio.addEventListener("error", () => report(`audio/${kind} load error`, `Failed to load audio: ${file}`), { once: true });
  try {
    audio.play()?.catch((error: unknown) => report(`audio/${kind} play error`, errorText(error)));
  } catch (error) {
    report(`audio/${kind} play error`, errorText(error));
  }
}

// The settings view's test button: the success sound first, then the error sound, in turn.
export function createTestSoundPlayer(addDebugEntry: (entry: DebugEntry) => void): () => SoundKind {
  let next: SoundKind = "success";
  return () => {
    const kind = next;
    next = kind === "success" ? "error" : "success";
    playNotificationSound(kind, addDebugEntry);
    return kind;
  };
}
