// The composer's drawn parts: the suggestion popup, the chips drawn behind the text, the attached images
// and the bar of controls under the text.
import { ArrowUp, FileText, ImageIcon, ImagePlus, Square, X } from "lucide-react";
import { useEffect, useState } from "react";
import { chooseImages, localImageUrl } from "../../bridge/shell";
import { Tooltip } from "../../components/Tooltip";
import { ComposerModes } from "./ComposerModes";
import { attachmentName, chipTokens } from "./composerText";
import { ModelPicker } from "./ModelPicker";
import type { Suggestion } from "./useComposerSuggestions";
import type { ModelSelection } from "./useModelSelection";

export function SuggestionList({
  suggestions,
  highlight,
  onHighlight,
  onApply,
}: {
  suggestions: Suggestion[];
  highlight: number;
  onHighlight: (index: number) => void;
  onApply: (suggestion: Suggestion) => void;
}) {
  return (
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
          onMouseEnter={() => onHighlight(index)}
          onMouseDown={(event) => {
            event.preventDefault();
            onApply(suggestion);
          }}
          className={`flex cursor-default items-center gap-2 rounded-md px-2 py-1.5 text-sm ${index === highlight ? "bg-zinc-800" : ""}`}
        >
          {suggestion.isFile && <FileText size={13} aria-hidden className="shrink-0 text-zinc-500" />}
          <span className="shrink-0 text-zinc-100">{suggestion.label}</span>
          {suggestion.detail && <span className="min-w-0 truncate text-xs text-zinc-500">{suggestion.detail}</span>}
        </li>
      ))}
    </ul>
  );
}

export function AttachmentList({ images, previews, onRemove }: { images: string[]; previews: Record<string, string>; onRemove: (image: string) => void }) {
  return (
    <ul aria-label="Attachments" className="flex flex-wrap gap-1.5 px-1 pb-2">
      {images.map((image) => (
        <AttachmentChip key={image} reference={image} preview={previews[image]} onRemove={() => onRemove(image)} />
      ))}
    </ul>
  );
}

// Under the text: the agent and model picker, the modes, "Add attachment", and the send or stop button.
export function ComposerToolbar(props: {
  selection?: ModelSelection;
  disabled: boolean;
  pickerDisabled: boolean;
  accessShortcut?: string | null;
  onAttach: (paths: string[]) => void;
  showStop: boolean;
  sendLabel: string;
  sendDisabled: boolean;
  onSendOrStop: () => void;
}) {
  const { selection, disabled, showStop } = props;
  return (
    <div className="flex items-center gap-1 pt-1">
      {selection && <ModelPicker selection={selection} disabled={disabled || props.pickerDisabled} />}
      {selection && <ComposerModes selection={selection} disabled={disabled} accessShortcut={props.accessShortcut ?? undefined} />}
      <div className="flex-1" />
      <Tooltip content="Add image">
        <button
          type="button"
          aria-label="Add attachment"
          disabled={disabled}
          onClick={() => void chooseImages().then((paths) => props.onAttach(paths))}
          className="flex h-7 w-7 items-center justify-center rounded-md text-zinc-400 outline-none hover:bg-zinc-800 hover:text-zinc-100 focus-visible:ring-2 focus-visible:ring-zinc-500 disabled:opacity-50"
        >
          <ImagePlus size={15} aria-hidden />
        </button>
      </Tooltip>
      <button
        type="button"
        aria-label={showStop ? "Stop" : props.sendLabel}
        disabled={props.sendDisabled}
        onClick={props.onSendOrStop}
        className="flex h-7 w-7 items-center justify-center rounded-full bg-zinc-100 text-zinc-900 outline-none hover:bg-white focus-visible:ring-2 focus-visible:ring-zinc-500 disabled:bg-zinc-700 disabled:text-zinc-400"
      >
        {showStop ? <Square size={11} aria-hidden fill="currentColor" /> : <ArrowUp size={15} aria-hidden />}
      </button>
    </div>
  );
}

// Draws file mentions and dotted words as chips behind the text, at the same place as the typed text.
export function ChipMirror({ text }: { text: string }) {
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
