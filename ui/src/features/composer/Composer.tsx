// The message editor at the bottom of the thread view and on the home page: one draft per
// conversation, "@" file and "$" skill suggestions, images by picker, drop or paste, the agent and
// model picker, and the send and stop button. The draft is cleared only once the send was accepted.
import { ArrowUp, FileText, ImageIcon, ImagePlus, Square, X } from "lucide-react";
import { forwardRef, startTransition, useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState, type ClipboardEvent, type DragEvent, type KeyboardEvent } from "react";
import { saveImageToCache } from "../../bridge/commands";
import { chooseImages, localImageUrl } from "../../bridge/shell";
import { Tooltip } from "../../components/Tooltip";
import { toast } from "../../services/toaster";
import { composerDrafts, type Attachments } from "./composerDrafts";
import {
  admitImages,
  applySuggestion,
  attachmentName,
  chipBackspace,
  chipPadding,
  chipTokens,
  fileSuggestions,
  findTrigger,
  hasImageExtension,
  matchesShortcut,
  MAX_IMAGES_PER_MESSAGE,
  nextArgumentStart,
  parseShortcut,
  rewriteMentions,
} from "./composerText";
import { type Dictation, DictationFeedback, insertTranscript } from "../dictation";
import { ComposerModes } from "./ComposerModes";
import { ModelPicker } from "./ModelPicker";
import type { ModelSelection } from "./useModelSelection";

export interface Skill {
  name: string;
  path?: string;
  description?: string;
}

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
  modelShortcut?: string | null;
  accessShortcut?: string | null;
  // Line comments from the review that go with the next message.
  review?: ReviewSlot;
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

interface Suggestion {
  key: string;
  label: string;
  detail?: string;
  insert: string;
  isFile: boolean;
}

const IS_MAC = typeof navigator !== "undefined" && /Mac/.test(navigator.platform);
const REPEAT_WINDOW_MS = 400;

let measureCanvas: CanvasRenderingContext2D | null = null;
function measureText(text: string, px: number): number {
  measureCanvas ??= document.createElement("canvas").getContext("2d");
  if (!measureCanvas) return text.length * px * 0.55;
  measureCanvas.font = `${px}px Geist, ui-sans-serif, system-ui, sans-serif`;
  return measureCanvas.measureText(text).width;
}

const fileKey = (file: File) => `${file.name}|${file.size}|${file.lastModified}|${file.type}`;
const uniqueFiles = (files: File[]) => files.filter((file, index) => files.findIndex((other) => fileKey(other) === fileKey(file)) === index);

function readDataUrl(file: File): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(file);
  });
}

export const Composer = forwardRef<HTMLTextAreaElement, ComposerProps>(function Composer(props, forwardedRef) {
  const { draftKey, attachmentKey, disabled = false, canStop = false, files = [], skills = [], selection } = props;
  const area = useRef<HTMLTextAreaElement>(null);
  useImperativeHandle(forwardedRef, () => area.current!, []);
  const [text, setTextState] = useState(() => composerDrafts.text(draftKey));
  const [cursor, setCursor] = useState(0);
  const [attached, setAttached] = useState<Attachments>(() => composerDrafts.attachments(attachmentKey));
  const [dragOver, setDragOver] = useState(false);
  const [sending, setSending] = useState(false);
  const [highlight, setHighlight] = useState(0);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const handlingDrop = useRef(false);
  const lastAttach = useRef<{ key: string; at: number } | null>(null);
  const lastDrop = useRef<{ key: string; at: number } | null>(null);

  // The text area is not controlled: a key changes only the browser's text, and what is drawn from
  // the text (chips, suggestions, the send button) follows in a transition, so that typing never
  // waits for a render while an agent streams into the thread above.
  const currentText = () => area.current?.value ?? "";

  // Another conversation: its own draft and images. The first send of a workspace without a thread
  // starts one: the text and images typed before it move to that thread instead of being lost.
  const previousKeys = useRef({ draftKey, attachmentKey });
  useEffect(() => {
    const previous = previousKeys.current.draftKey;
    previousKeys.current.draftKey = draftKey;
    if (previous === draftKey) return;
    if (previous === null && draftKey && !composerDrafts.text(draftKey)) composerDrafts.setText(draftKey, currentText());
    const draft = composerDrafts.text(draftKey);
    if (area.current && area.current.value !== draft) area.current.value = draft;
    setTextState(draft);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [draftKey]);
  useEffect(() => {
    const previous = previousKeys.current.attachmentKey;
    previousKeys.current.attachmentKey = attachmentKey;
    if (previous === attachmentKey) return;
    if (previous.startsWith("draft-") && !attachmentKey.startsWith("draft-") && composerDrafts.attachments(attachmentKey).images.length === 0) {
      const carried = composerDrafts.attachments(previous);
      composerDrafts.clearAttachments(previous);
      composerDrafts.attach(attachmentKey, carried.images, carried.previews);
    }
    setAttached(composerDrafts.attachments(attachmentKey));
  }, [attachmentKey]);

  const setText = useCallback(
    (next: string, nextCursor?: number) => {
      if (area.current && area.current.value !== next) area.current.value = next;
      setTextState(next);
      composerDrafts.setText(draftKey, next);
      if (nextCursor !== undefined) {
        setCursor(nextCursor);
        requestAnimationFrame(() => area.current?.setSelectionRange(nextCursor, nextCursor));
      }
    },
    [draftKey],
  );

  // A transcript goes in at the cursor, in place of the selection.
  const { transcript, consumeTranscript } = props.dictation ?? {};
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
  }, [transcript, consumeTranscript, setText]);
  const dictating = props.dictation !== undefined && props.dictation.state !== "idle";

  // The popup's entries for a text and cursor.
  const suggestionsFor = (value: string, at: number): { id: string | null; list: Suggestion[] } => {
    const found = findTrigger(value, at);
    const id = found ? `${found.char}${found.start}:${found.query}` : null;
    if (!found || disabled) return { id, list: [] };
    if (found.char === "@")
      return {
        id,
        list: fileSuggestions(files, found.query, value).map((file) => ({
          key: file.path,
          label: file.label,
          detail: file.path.includes("/") ? file.path.slice(0, file.path.lastIndexOf("/")) : "",
          insert: file.label,
          isFile: true,
        })),
      };
    if (found.char === "$") {
      const query = found.query.toLowerCase();
      return {
        id,
        list: skills
          .filter((skill) => skill.name.toLowerCase().includes(query))
          .slice(0, 50)
          .map((skill) => ({ key: skill.name, label: skill.name, detail: skill.description, insert: skill.name, isFile: false })),
      };
    }
    return { id, list: [] };
  };
  // eslint-disable-next-line react-hooks/exhaustive-deps
  const shown = useMemo(() => suggestionsFor(text, cursor), [text, cursor, files, skills, disabled]);
  const triggerId = shown.id;
  const suggestions = shown.list;
  const popupOpen = suggestions.length > 0 && dismissed !== triggerId;
  useEffect(() => setHighlight(0), [triggerId]);

  const apply = (suggestion: Suggestion) => {
    const value = currentText();
    const at = area.current?.selectionStart ?? cursor;
    const live = findTrigger(value, at);
    if (!live) return;
    const padding = suggestion.isFile ? chipPadding(suggestion.insert, measureText) : null;
    const result = applySuggestion(value, live, at, suggestion.insert, padding);
    setText(result.text, result.cursor);
  };

  const attach = useCallback(
    (images: string[], previews: Record<string, string> = {}) => {
      if (images.length === 0) return;
      const key = [...images].sort().join("\n");
      const now = Date.now();
      if (lastAttach.current && lastAttach.current.key === key && now - lastAttach.current.at < REPEAT_WINDOW_MS) return;
      lastAttach.current = { key, at: now };
      const room = MAX_IMAGES_PER_MESSAGE - composerDrafts.attachments(attachmentKey).images.length;
      if (images.length > room) toast.error(`A message can carry at most ${MAX_IMAGES_PER_MESSAGE} images.`);
      if (room <= 0) return;
      setAttached(composerDrafts.attach(attachmentKey, images.slice(0, room), previews));
    },
    [attachmentKey],
  );

  // Dropped or pasted image data: saved into the image cache, then attached by its path.
  const saveAndAttach = useCallback(
    async (candidates: File[]) => {
      const { accepted, refusal } = admitImages(uniqueFiles(candidates), composerDrafts.attachments(attachmentKey).images.length);
      if (refusal) toast.error(refusal);
      const paths: string[] = [];
      const previews: Record<string, string> = {};
      for (const file of accepted) {
        try {
          const bytes = new Uint8Array(await file.arrayBuffer());
          const path = await saveImageToCache(bytes, file.type, file.name || null);
          paths.push(path);
          previews[path] = await readDataUrl(file);
        } catch (error) {
          console.error("Failed to save dropped image:", error);
        }
      }
      attach(paths, previews);
    },
    [attach, attachmentKey],
  );

  const onPaste = (event: ClipboardEvent) => {
    const images = [...event.clipboardData.items].filter((item) => item.kind === "file" && item.type.startsWith("image/")).map((item) => item.getAsFile()).filter((file): file is File => file !== null);
    if (images.length === 0) return;
    event.preventDefault();
    void saveAndAttach(images);
  };

  const onDrop = (event: DragEvent) => {
    event.preventDefault();
    setDragOver(false);
    if (handlingDrop.current || disabled) return;
    const dropped = uniqueFiles([...event.dataTransfer.files]);
    if (dropped.length === 0) return;
    // The same files dropped again at once (a doubled drop event) are attached once, and saved once.
    const key = dropped.map(fileKey).sort().join("\n");
    const now = Date.now();
    if (lastDrop.current && lastDrop.current.key === key && now - lastDrop.current.at < REPEAT_WINDOW_MS) return;
    lastDrop.current = { key, at: now };
    handlingDrop.current = true;
    // A file dragged from the file manager may carry its local path (desktop shell only).
    const withPath = dropped.map((file) => (file as File & { path?: string }).path).filter((path): path is string => !!path && hasImageExtension(path));
    const done = withPath.length > 0 ? Promise.resolve(attach(withPath)) : saveAndAttach(dropped.filter((file) => file.type.startsWith("image/")));
    void done.finally(() => {
      handlingDrop.current = false;
    });
  };

  const removeImage = (image: string) => setAttached(composerDrafts.remove(attachmentKey, image));

  const reviewCount = props.review?.count ?? 0;
  const canSendContent = text.trim().length > 0 || attached.images.length > 0 || props.canSendWithoutText === true || reviewCount > 0;
  const send = async () => {
    if (disabled || sending || !props.onSend) return;
    const typed = currentText();
    const finalText = rewriteMentions(typed, files).trim();
    const images = attached.images;
    const outgoing = props.review && reviewCount > 0 ? props.review.wrap(finalText) : finalText;
    if (!outgoing && images.length === 0 && !props.canSendWithoutText) return;
    setSending(true);
    const sentText = typed;
    try {
      const accepted = await props.onSend(outgoing, images);
      if (!accepted) return;
      props.review?.onSent(finalText);
      // Text typed while the message was on its way stays.
      if (currentText() === sentText) setText("");
      composerDrafts.clearAttachments(attachmentKey);
      setAttached(composerDrafts.attachments(attachmentKey));
    } finally {
      setSending(false);
    }
  };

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
    const live = suggestionsFor(currentText(), element.selectionStart);
    const upToDate = live.id === triggerId;
    const liveList = upToDate ? suggestions : live.list;
    if (liveList.length > 0 && dismissed !== live.id) {
      if (event.key === "ArrowDown" || event.key === "ArrowUp") {
        event.preventDefault();
        const step = event.key === "ArrowDown" ? 1 : -1;
        setHighlight((index) => ((upToDate ? index : 0) + step + liveList.length) % liveList.length);
        return;
      }
      if ((event.key === "Enter" && !event.shiftKey) || event.key === "Tab") {
        event.preventDefault();
        apply((upToDate ? liveList[highlight] : undefined) ?? liveList[0]);
        return;
      }
      if (event.key === "Escape") {
        event.preventDefault();
        setDismissed(live.id);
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

  const showStop = canStop && !!props.onStop;
  const sendDisabled = disabled || (!showStop && (!canSendContent || sending || !props.onSend));
  const sendLabel = props.sendLabel ?? "Send";

  return (
    <div
      data-testid="composer"
      className={`composer relative rounded-xl border bg-zinc-900 p-2 shadow-sm transition-colors focus-within:border-zinc-600 ${dragOver ? "is-drag-over border-sky-500/70 bg-sky-950/20" : "border-zinc-800"}`}
      onDragOver={(event) => {
        if (!event.dataTransfer.types.includes("Files")) return;
        event.preventDefault();
        setDragOver(true);
      }}
      onDragLeave={() => setDragOver(false)}
      onDrop={onDrop}
    >
      {popupOpen && (
        <ul
          role="listbox"
          aria-label="Suggestions"
          className="absolute right-2 bottom-full left-2 z-30 mb-1 max-h-64 overflow-y-auto rounded-lg border border-zinc-700 bg-zinc-900 p-1 shadow-xl"
        >
          {suggestions.map((suggestion, index) => (
            <li
              key={suggestion.key}
              role="option"
              aria-selected={index === highlight}
              title={suggestion.isFile ? suggestion.key : undefined}
              onMouseEnter={() => setHighlight(index)}
              onMouseDown={(event) => {
                event.preventDefault();
                apply(suggestion);
              }}
              className={`flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-sm ${index === highlight ? "bg-zinc-800" : ""}`}
            >
              {suggestion.isFile && <FileText size={13} aria-hidden className="shrink-0 text-zinc-500" />}
              <span className="shrink-0 text-zinc-100">{suggestion.label}</span>
              {suggestion.detail && <span className="min-w-0 truncate text-xs text-zinc-500">{suggestion.detail}</span>}
            </li>
          ))}
        </ul>
      )}
      {props.review?.chips}
      {attached.images.length > 0 && (
        <ul aria-label="Attachments" className="flex flex-wrap gap-1.5 px-1 pb-2">
          {attached.images.map((image) => (
            <AttachmentChip key={image} reference={image} preview={attached.previews[image]} onRemove={() => removeImage(image)} />
          ))}
        </ul>
      )}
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
          onPaste={onPaste}
          className="relative block max-h-[140px] min-h-[44px] w-full resize-none [field-sizing:content] bg-transparent px-1.5 py-1 text-sm leading-6 text-zinc-100 outline-none placeholder:text-zinc-500"
        />
      </div>
      {props.dictation && <DictationFeedback dictation={props.dictation} />}
      <div className="flex items-center gap-1 pt-1">
        {selection && <ModelPicker selection={selection} disabled={disabled || props.pickerDisabled === true} />}
        {selection && <ComposerModes selection={selection} disabled={disabled} accessShortcut={props.accessShortcut ?? undefined} />}
        <div className="flex-1" />
        <Tooltip content="Add image">
          <button
            type="button"
            aria-label="Add attachment"
            disabled={disabled}
            onClick={() => void chooseImages().then((paths) => attach(paths))}
            className="flex h-7 w-7 items-center justify-center rounded-md text-zinc-400 outline-none hover:bg-zinc-800 hover:text-zinc-100 focus-visible:ring-2 focus-visible:ring-zinc-500 disabled:opacity-50"
          >
            <ImagePlus size={15} aria-hidden />
          </button>
        </Tooltip>
        <button
          type="button"
          aria-label={showStop ? "Stop" : sendLabel}
          disabled={sendDisabled}
          onClick={() => (showStop ? props.onStop!() : void send())}
          className="flex h-7 w-7 items-center justify-center rounded-full bg-zinc-100 text-zinc-900 outline-none hover:bg-white focus-visible:ring-2 focus-visible:ring-zinc-500 disabled:bg-zinc-700 disabled:text-zinc-400"
        >
          {showStop ? <Square size={11} aria-hidden fill="currentColor" /> : <ArrowUp size={15} aria-hidden />}
        </button>
      </div>
    </div>
  );
});

// Draws file mentions and dotted words as chips behind the text, at the same place as the typed text.
function ChipMirror({ text }: { text: string }) {
  const tokens = chipTokens(text);
  if (tokens.length === 0) return null;
  const parts: React.ReactNode[] = [];
  let at = 0;
  for (const token of tokens) {
    const end = token.start + text.slice(token.start, token.end).trimEnd().length;
    parts.push(text.slice(at, token.start));
    parts.push(
      <mark key={token.start} className="rounded bg-sky-500/15 text-transparent ring-1 ring-sky-500/30">
        {text.slice(token.start, end)}
      </mark>,
    );
    at = end;
  }
  parts.push(text.slice(at));
  return (
    <div aria-hidden className="pointer-events-none absolute inset-0 overflow-hidden px-1.5 py-1 text-sm leading-6 break-words whitespace-pre-wrap text-transparent">
      {parts}
    </div>
  );
}

function AttachmentChip({ reference, preview, onRemove }: { reference: string; preview?: string; onRemove: () => void }) {
  const [source, setSource] = useState<string | null>(preview ?? null);
  const [failed, setFailed] = useState(false);
  useEffect(() => {
    if (preview) return undefined;
    let current = true;
    void localImageUrl(reference).then((url) => current && setSource(url));
    return () => {
      current = false;
    };
  }, [reference, preview]);
  const name = attachmentName(reference);
  return (
    <li title={reference.startsWith("data:") ? "Pasted image" : reference} className="flex h-9 items-center gap-1.5 rounded-lg border border-zinc-700 bg-zinc-800/60 py-1 pr-1 pl-1">
      {source && !failed ? (
        <img src={source} alt="" onError={() => setFailed(true)} className="h-7 w-7 rounded object-cover" />
      ) : (
        <span className="flex h-7 w-7 items-center justify-center rounded bg-zinc-700 text-zinc-400">
          <ImageIcon size={14} aria-hidden />
        </span>
      )}
      <span className="max-w-36 truncate text-xs text-zinc-200">{name}</span>
      <button
        type="button"
        aria-label={`Remove ${name}`}
        onClick={onRemove}
        className="flex h-5 w-5 items-center justify-center rounded text-zinc-400 hover:bg-zinc-700 hover:text-zinc-100"
      >
        <X size={12} aria-hidden />
      </button>
    </li>
  );
}
