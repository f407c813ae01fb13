// Parses long message texts off the page's thread, so that the page can give a parse a time budget: a worker
// that takes too long is ended, and the text shown as it came.
import type { Root as HastRoot } from "hast";
import { parseToHast } from "./markdownPipeline";

export interface ParseRequest {
  id: number;
  source: string;
  allowHtml: boolean;
}

// First `started` (the worker has loaded and begins the parse: its budget starts then), then the parsed tree, or
// none when the parse failed (a text nested too deeply in its inline parts, say).
export interface ParseResult {
  id: number;
  started?: true;
  tree?: HastRoot;
  error?: string;
}

self.onmessage = (event: MessageEvent<ParseRequest>) => {
  const { id, source, allowHtml } = event.data;
  self.postMessage({ id, started: true } satisfies ParseResult);
  let result: ParseResult;
  try {
    result = { id, tree: parseToHast(source, allowHtml) };
  } catch (error) {
    result = { id, error: String(error) };
  }
  self.postMessage(result);
};
