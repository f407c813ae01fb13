// The suggestions under "@" (the workspace's files, scored by name, path and letter order) and "$" (its
// skills), for the text and cursor as drawn; Escape dismisses them until the trigger changes. The keys act on
// the text as it is now, which may be a transition ahead of what is drawn.
import { useEffect, useMemo, useState } from "react";
import { applySuggestion, chipPadding, fileSuggestions, findTrigger } from "./composerText";
import type { ComposerDraft } from "./useComposerDraft";

export interface Skill {
  name: string;
  path?: string;
  description?: string;
}

export interface Suggestion {
  key: string;
  label: string;
  detail?: string;
  insert: string;
  isFile: boolean;
}

let measureCanvas: CanvasRenderingContext2D | null = null;
function measureText(text: string, px: number): number {
  measureCanvas ??= document.createElement("canvas").getContext("2d");
  if (!measureCanvas) return text.length * px * 0.55;
  measureCanvas.font = `${px}px Geist, ui-sans-serif, system-ui, sans-serif`;
  return measureCanvas.measureText(text).width;
}

// The popup's entries for a text and cursor.
function suggestionsFor(value: string, at: number, files: string[], skills: Skill[], disabled: boolean): { id: string | null; list: Suggestion[] } {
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
}

export type ComposerSuggestions = ReturnType<typeof useComposerSuggestions>;

export function useComposerSuggestions(draft: ComposerDraft, area: React.RefObject<HTMLTextAreaElement | null>, files: string[], skills: Skill[], disabled: boolean) {
  const { text, cursor, currentText, setText } = draft;
  const [highlight, setHighlight] = useState(0);
  const [dismissed, setDismissed] = useState<string | null>(null);
  const shown = useMemo(() => suggestionsFor(text, cursor, files, skills, disabled), [text, cursor, files, skills, disabled]);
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

  // The suggestions for the text and cursor as they are now.
  const live = (at: number) => suggestionsFor(currentText(), at, files, skills, disabled);

  return { suggestions, triggerId, popupOpen, highlight, setHighlight, dismissed, setDismissed, apply, live };
}
