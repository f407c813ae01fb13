// The review's patch parser, off the page's thread. Each file of a request is answered in its own message, so
// the page takes in one parsed file per task.
import type { DiffEntry } from "../git";
import { parseEntry, type ParsedFile } from "./diffFiles";

export interface ParseRequest {
  id: number;
  entries: DiffEntry[];
}

export interface ParseAnswer {
  id: number;
  index: number;
  file: ParsedFile | null;
}

self.onmessage = (event: MessageEvent<ParseRequest>) => {
  const { id, entries } = event.data;
  entries.forEach((entry, index) => self.postMessage({ id, index, file: parseEntry(entry) } satisfies ParseAnswer));
};
