// Where a branch's note is read from and written to: the backend's file, with a copy in local storage
// while the backend cannot take it. The copy is the newest text the user wrote, so a read prefers it
// (and a successful write removes it): an edit that failed to save is never hidden by the older file.
import { scratchpadRead, scratchpadWrite } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { readStorage, writeStorage } from "../../lib/storage";

export const localKey = (branchId: string) => `korvanth.scratchpad.${branchId}`;

// The copy in local storage; a storage that is full or refused keeps none, and the backend write is all there is.
const localCopy = (branchId: string) => readStorage(localKey(branchId));
const keepLocalCopy = (branchId: string, text: string) => writeStorage(localKey(branchId), text);
const dropLocalCopy = (branchId: string) => writeStorage(localKey(branchId), null);

// The note's text and whether it still waits to be written to the backend. Never fails.
export async function readScratchpad(branchId: string): Promise<{ text: string; unsaved: boolean }> {
  const copy = localCopy(branchId);
  if (copy !== null) return { text: copy, unsaved: true };
  try {
    const text = await scratchpadRead(branchId);
    return { text: typeof text === "string" ? text : "", unsaved: false };
  } catch {
    return { text: "", unsaved: false };
  }
}

// Writes the note; on failure the text goes to local storage and the reason is answered. Never fails.
export async function writeScratchpad(branchId: string, text: string): Promise<string | null> {
  try {
    await scratchpadWrite(branchId, text);
    dropLocalCopy(branchId);
    return null;
  } catch (error) {
    keepLocalCopy(branchId, text);
    return errorText(error);
  }
}

// The last write as the page closes: kept locally first, then sent as a request that outlives the page.
export function writeScratchpadOnClose(branchId: string, text: string) {
  keepLocalCopy(branchId, text);
  void scratchpadWrite(branchId, text, { keepalive: true }).then(
    () => {
      if (localCopy(branchId) === text) dropLocalCopy(branchId);
    },
    () => undefined,
  );
}
