// Pure pieces of dictation: which key holds to talk, the level display, and where a transcript goes in the
// composer's text.

export const LEVEL_BARS = 36;
export const MIN_LEVEL = 0.08;

// The key name ("Alt", "Shift", "Control", "Meta") the setting names, compared without case; null for an empty
// or unknown setting, which turns the key off.
export function holdKeyName(setting: string | null | undefined): string | null {
  const names: Record<string, string> = { alt: "Alt", shift: "Shift", control: "Control", meta: "Meta" };
  return names[(setting ?? "").trim().toLowerCase()] ?? null;
}

// The bars after one level report: shifted by one, the new level clamped to 0..1 and raised to at least 0.08.
export function pushLevel(bars: number[], value: number): number[] {
  const level = Math.max(MIN_LEVEL, Math.min(1, Number.isFinite(value) ? value : 0));
  return [...bars.slice(-(LEVEL_BARS - 1)), level];
}

// A bar's height in percent of the display.
export const barHeight = (value: number) => Math.round((0.08 + value * 0.92) * 100);

const isWordChar = (char: string | undefined) => !!char && /[\p{L}\p{N}]/u.test(char);

// The text with the transcript put in place of the selection: a space before it when the character before
// and its first character are both letters or digits, and after it when its last character and the one after
// are; the cursor goes behind it. An empty transcript changes nothing (null).
export function insertTranscript(value: string, start: number, end: number, transcript: string): { text: string; cursor: number } | null {
  const piece = transcript.trim();
  if (!piece) return null;
  const before = value.slice(0, start);
  const after = value.slice(end);
  const lead = isWordChar(before.at(-1)) && isWordChar(piece[0]) ? " " : "";
  const trail = isWordChar(piece.at(-1)) && isWordChar(after[0]) ? " " : "";
  const inserted = `${lead}${piece}${trail}`;
  return { text: before + inserted + after, cursor: before.length + inserted.length };
}
