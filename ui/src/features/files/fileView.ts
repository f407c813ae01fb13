// The file viewer's layout rules: lines split at each line feed, and the gutter's width.
export const splitLines = (content: string) => content.split("\n");

// The digit count of the line total (at least 2), plus one character.
export const gutterWidth = (lineCount: number) => Math.max(2, String(lineCount).length) + 1;
