// The composer's text: one draft per conversation, kept in composerDrafts while the page lives. The text
// area is not controlled: a key changes only the browser's text, and what is drawn from it (chips,
// suggestions, the send button) follows in a transition, so that typing never waits for a render while an
// agent streams into the thread above. The first send of a workspace without a thread starts one: the text
// typed before it moves to that thread instead of being lost.
import { useCallback, useEffect, useRef, useState, type RefObject } from "react";
import { composerDrafts } from "./composerDrafts";

export type ComposerDraft = ReturnType<typeof useComposerDraft>;

export function useComposerDraft(draftKey: string | null, area: RefObject<HTMLTextAreaElement | null>) {
  const [text, setTextState] = useState(() => composerDrafts.text(draftKey));
  const [cursor, setCursor] = useState(0);
  // The text as it is now, ahead of what was last drawn.
  const currentText = useCallback(() => area.current?.value ?? "", [area]);

  // Another conversation: its own draft.
  const previousKey = useRef(draftKey);
  useEffect(() => {
    const previous = previousKey.current;
    previousKey.current = draftKey;
    if (previous === draftKey) return;
    if (previous === null && draftKey && !composerDrafts.text(draftKey)) composerDrafts.setText(draftKey, currentText());
    const draft = composerDrafts.text(draftKey);
    if (area.current && area.current.value !== draft) area.current.value = draft;
    setTextState(draft);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [draftKey]);

  // The text set by the page (a suggestion, a chip removed, a sent message cleared), with the cursor placed.
  const setText = useCallback(
    (next: string, nextCursor?: number) => {
      if (area.current && area.current.value !== next) area.current.value = next;
      setTextState(next);
      composerDrafts.setText(draftKey, next);
      if (nextCursor !== undefined) {
        setCursor(nextCursor);
        area.current?.setSelectionRange(nextCursor, nextCursor);
        // Placed again after the render, unless the user has typed since: a frame late on a busy page would
        // otherwise move the caret back into what they typed.
        requestAnimationFrame(() => {
          if (area.current && area.current.value === next) area.current.setSelectionRange(nextCursor, nextCursor);
        });
      }
    },
    [draftKey, area],
  );

  return { text, setTextState, cursor, setCursor, currentText, setText };
}
