// The composer's keys: the model and access-mode shortcuts, the suggestions' arrows, Enter, Tab and Escape,
// Enter to send (not while dictation records or transcribes), Shift+Enter for a new line, Backspace over a
// chip, and Tab to the next quoted argument of a custom prompt.
import { useMemo, type KeyboardEvent } from "react";
import type { ComposerProps } from "./Composer";
import { chipBackspace, matchesShortcut, nextArgumentStart, parseShortcut } from "./composerText";
import type { ComposerDraft } from "./useComposerDraft";
import type { ComposerSuggestions } from "./useComposerSuggestions";

const IS_MAC = typeof navigator !== "undefined" && /Mac/.test(navigator.platform);

export function useComposerKeys({
  props,
  draft,
  suggest,
  dictating,
  send,
}: {
  props: ComposerProps;
  draft: ComposerDraft;
  suggest: ComposerSuggestions;
  dictating: boolean;
  send: () => Promise<void>;
}) {
  const { selection } = props;
  const { currentText, setText, setCursor } = draft;
  const modelShortcut = useMemo(() => parseShortcut(props.modelShortcut, IS_MAC), [props.modelShortcut]);
  const accessShortcut = useMemo(() => parseShortcut(props.accessShortcut, IS_MAC), [props.accessShortcut]);

  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.nativeEvent.isComposing) return;
    if (!event.repeat && matchesShortcut(event, modelShortcut)) {
      event.preventDefault();
      if (selection && !props.pickerDisabled) selection.selectNextModel();
      return;
    }
    if (!event.repeat && matchesShortcut(event, accessShortcut)) {
      event.preventDefault();
      selection?.cycleAccessMode();
      return;
    }
    const element = event.currentTarget;
    // The drawn popup may lag the text by a transition: the keys act on the text as it is now.
    const live = suggest.live(element.selectionStart);
    const upToDate = live.id === suggest.triggerId;
    const liveList = upToDate ? suggest.suggestions : live.list;
    if (liveList.length > 0 && suggest.dismissed !== live.id) {
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        const step = event.key === "ArrowDown" ? 1 : -1;
        suggest.setHighlight((index) => ((upToDate ? index : 0) + step + liveList.length) % liveList.length);
        return;
      }
      if ((event.key === "Enter" && !event.shiftKey) || event.key === "Tab") {
        event.preventDefault();
        suggest.apply((upToDate ? liveList[suggest.highlight] : undefined) ?? liveList[0]);
        return;
      }
      if (event.key === "Escape") {
        event.preventDefault();
        suggest.setDismissed(live.id);
        return;
      }
    }
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      // While dictation records or transcribes, Enter waits for its text.
      if (!dictating) void send();
      return;
    }
    if (event.key === "Enter" && event.shiftKey) {
      event.preventDefault();
      const start = element.selectionStart;
      const value = currentText();
      setText(value.slice(0, start) + "\n" + value.slice(element.selectionEnd), start + 1);
      return;
    }
    if (event.key === "Backspace") {
      const result = chipBackspace(currentText(), element.selectionStart, element.selectionEnd);
      if (result) {
        event.preventDefault();
        setText(result.text, result.cursor);
      }
      return;
    }
    if (event.key === "Tab" && !event.shiftKey) {
      const next = nextArgumentStart(currentText(), element.selectionStart);
      if (next !== null) {
        event.preventDefault();
        setCursor(next);
        element.setSelectionRange(next, next);
      }
    }
  };
  return onKeyDown;
}
