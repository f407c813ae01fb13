// Parses the review's patches in one worker that lives as long as the page, one request after another; where no
// worker can run (or it fails) the patches are parsed here, as before.
import type { DiffEntry } from "../git";
import { parseEntry, type ParsedFile } from "./diffFiles";
import type { ParseAnswer, ParseRequest } from "./parseWorker";

let worker: Worker | null | undefined;
let nextId = 1;

function parserWorker(): Worker | null {
  if (worker !== undefined) return worker;
  try {
    worker = typeof Worker === "function" ? new Worker(new URL("./parseWorker.ts", import.meta.url), { type: "module" }) : null;
  } catch {
    worker = null;
  }
  return worker;
}

// Each entry's parse, in the entries' order.
export function parsePatches(entries: DiffEntry[]): Promise<(ParsedFile | null)[]> {
  const parser = parserWorker();
  if (!parser || entries.length === 0) return Promise.resolve(entries.map(parseEntry));
  const id = nextId++;
  return new Promise((done) => {
    const files: (ParsedFile | null)[] = new Array(entries.length);
    let answered = 0;
    const finish = (result: (ParsedFile | null)[]) => {
      parser.removeEventListener("message", onAnswer);
      parser.removeEventListener("error", onFailure);
      done(result);
    };
    const onAnswer = (event: MessageEvent<ParseAnswer>) => {
      if (event.data.id !== id) return;
      files[event.data.index] = event.data.file;
      answered += 1;
      if (answered === entries.length) finish(files);
    };
    // A worker that cannot load or breaks is not asked again.
    const onFailure = () => {
      if (worker === parser) worker = null;
      parser.terminate();
      finish(entries.map(parseEntry));
    };
    parser.addEventListener("message", onAnswer);
    parser.addEventListener("error", onFailure);
    parser.postMessage({ id, entries: entries.map(({ path, status, diff }) => ({ path, status, diff })) } satisfies ParseRequest);
  });
}
