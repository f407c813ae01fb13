// The message editor at the bottom of the thread view and on the home page: one draft per
// conversation (useComposerDraft.ts), "@" file and "$" skill suggestions (useComposerSuggestions.ts),
// images by picker, drop or paste (useAttachments.ts), the agent and model picker, and the send and stop
// button. The draft is cleared only once the send was accepted.
import { forwardRef, startTransition, useEffect, useImperativeHandle, useRef, useState, type RefObject } from "react";
import { type Dictation, DictationFeedback, insertTranscript } from "../dictation";
import { AttachmentList, ChipMirror, ComposerToolbar, SuggestionList } from "./ComposerParts";
import { composerDrafts } from "./composerDrafts";
import { rewriteMentions } from "./composerText";
import { useAttachments } from "./useAttachments";
import { useComposerDraft, type ComposerDraft } from "./useComposerDraft";
import { useComposerKeys } from "./useComposerKeys";
import { useComposerSuggestions, type Skill } from "./useComposerSuggestions";
import type { ModelSelection } from "./useModelSelection";

export type { Skill } from "./useComposerSuggestions";

export interface ComposerProps {
  draftKey: string | null; // null: the text lives only in the composer
  attachmentKey: string;
  sendLabel?: string;
  disabled?: boolean;
  canStop?: boolean;
  canSendWithoutText?: boolean;
  files?: string[];
  skills?: Skill[];
  // Answers true once the message was accepted; the text and images stay otherwise.
  onSend?: (text: string, images: string[]) => Promise<boolean>;
  onStop?: () => void;
  selection?: ModelSelection;
  pickerDisabled?: boolean;
  // A supervisor call is under way for the workspace: the picker waits and Stop is not offered.
  busyWithSupervisor?: boolean;
  // Controls under the card (the run environment, Handoff), given whether the composer is disabled.
  below?: (disabled: boolean) => React.ReactNode;
  modelShortcut?: string | null;
  accessShortcut?: string | null;
  // Line comments from the review that go with the next message.
  review?: ReviewSlot;
  // The branch's change summary, above the text under the review's comments.
  summary?: React.ReactNode;
  // Hold-to-talk: its feedback under the text, and the transcript inserted at the cursor.
  dictation?: Dictation;
}

export interface ReviewSlot {
  count: number;
  chips: React.ReactNode;
  // The message as sent: the comments' block in front of the typed text.
  wrap: (text: string) => string;
  // The agent took a message: the comments it carried are done.
  onSent: (typed: string) => void;
}

// A dictation's transcript goes in at the cursor, in place of the selection.
function useTranscriptInsertion(dictation: Dictation | undefined, area: RefObject<HTMLTextAreaElement | null>, { currentText, setText }: ComposerDraft) {
  const { transcript, consumeTranscript } = dictation ?? {};
  useEffect(() => {
    if (!transcript || !consumeTranscript) return;
    const element = area.current;
    const value = currentText();
    const start = element?.selectionStart ?? value.length;
    const inserted = insertTranscript(value, start, element?.selectionEnd ?? start, transcript.text);
    if (inserted) {
      setText(inserted.text, inserted.cursor);
      element?.focus();
    }
    consumeTranscript(transcript.id);
  }, [transcript, consumeTranscript, setText, area, currentText]);
}

export const Composer = forwardRef<HTMLTextAreaElement, ComposerProps>(function Composer(props, forwardedRef) {
  const { draftKey, attachmentKey, disabled = false, canStop = false, files = [], skills = [], selection } = props;
  const area = useRef<HTMLTextAreaElement>(null);
  useImperativeHandle(forwardedRef, () => area.current!, []);
  const draft = useComposerDraft(draftKey, area);
  const { text, setTextState, setCursor, currentText, setText } = draft;
  const images = useAttachments(attachmentKey, disabled);
  const [sending, setSending] = useState(false);
  useTranscriptInsertion(props.dictation, area, draft);
  const dictating = props.dictation !== undefined && props.dictation.state !== "idle";
  const suggest = useComposerSuggestions(draft, area, files, skills, disabled);

  const reviewCount = props.review?.count ?? 0;
  const canSendContent = text.trim().length > 0 || images.attached.images.length > 0 || props.canSendWithoutText === true || reviewCount > 0;
  const send = async () => {
    if (disabled || sending || !props.onSend) return;
    const typed = currentText();
    const finalText = rewriteMentions(typed, files).trim();
    const outgoing = props.review && reviewCount > 0 ? props.review.wrap(finalText) : finalText;
    if (!outgoing && images.attached.images.length === 0 && !props.canSendWithoutText) return;
    setSending(true);
    const sentText = typed;
    const sentKey = draftKey;
    try {
      const accepted = await props.onSend(outgoing, images.attached.images);
      if (!accepted) return;
      props.review?.onSent(finalText);
      // Text typed while the message was on its way stays. A composer that went away meanwhile (the home
      // page, left for the task's thread) has only its kept draft left to clear.
      if (area.current) {
        if (currentText() === sentText) setText("");
      } else if (composerDrafts.text(sentKey) === sentText) composerDrafts.setText(sentKey, "");
      images.clear();
    } finally {
      setSending(false);
    }
  };

  const onKeyDown = useComposerKeys({ props, draft, suggest, dictating, send });

  const busy = props.busyWithSupervisor === true;
  const showStop = canStop && !busy && !!props.onStop;
  const sendDisabled = disabled || (!showStop && (!canSendContent || sending || !props.onSend));

  return (
    <>
    <div
      data-testid="composer"
      className={`composer relative rounded-xl border bg-zinc-900 p-2 shadow-sm transition-colors focus-within:border-zinc-600 ${images.dragOver ? "is-drag-over border-sky-500/70 bg-sky-950/20" : "border-zinc-800"}`}
      onDragOver={(event) => {
        if (!event.dataTransfer.types.includes("Files")) return;
        event.preventDefault();
        images.setDragOver(true);
      }}
      onDragLeave={() => images.setDragOver(false)}
      onDrop={images.onDrop}
    >
      {suggest.popupOpen && <SuggestionList suggestions={suggest.suggestions} highlight={suggest.highlight} onHighlight={suggest.setHighlight} onApply={suggest.apply} />}
      {props.review?.chips}
      {props.summary}
      {images.attached.images.length > 0 && <AttachmentList images={images.attached.images} previews={images.attached.previews} onRemove={images.removeImage} />}
      <div className="relative">
        <ChipMirror text={text} />
        <textarea
          ref={area}
          aria-label="Message"
          rows={1}
          defaultValue={text}
          disabled={disabled}
          placeholder={disabled ? "" : "Build anything..."}
          onChange={(event) => {
            const value = event.target.value;
            const at = event.target.selectionStart;
            composerDrafts.setText(draftKey, value);
            startTransition(() => {
              setTextState(value);
              setCursor(at);
            });
          }}
          onSelect={(event) => {
            const at = event.currentTarget.selectionStart;
            startTransition(() => setCursor(at));
          }}
          onKeyDown={onKeyDown}
          onPaste={images.onPaste}
          className="relative block max-h-[140px] min-h-[44px] w-full resize-none [field-sizing:content] bg-transparent px-1.5 py-1 text-sm leading-6 text-zinc-100 outline-none placeholder:text-zinc-500"
        />
      </div>
      {props.dictation && <DictationFeedback dictation={props.dictation} />}
      <ComposerToolbar
        selection={selection}
        disabled={disabled}
        pickerDisabled={props.pickerDisabled === true || busy}
        accessShortcut={props.accessShortcut}
        onAttach={images.attach}
        showStop={showStop}
        sendLabel={props.sendLabel ?? "Send"}
        sendDisabled={sendDisabled}
        onSendOrStop={() => (showStop ? props.onStop!() : void send())}
      />
    </div>
    {props.below && <div className="flex items-center gap-1 px-1 pt-1.5">{props.below(disabled)}</div>}
    </>
  );
});
