// What the cloud views derive from a task and its run: the row's status text, the repository's GitHub
// address, the task title, and the run's error in a form fit to show.
import type { CloudRunEntry, CloudRunEvent } from "./cloudRunStore";

export interface CloudTask {
  id: string;
  title: string;
  status: string;
  repoName: string | null;
  prUrl: string | null;
  createdAt: string;
  progressLabel?: string | null;
}

export const isFinished = (status: string) => status === "complete" || status === "done";
export const isFailed = (status: string) => status === "failed";
export const isProcessing = (status: string) => status === "active" || status === "queued" || status === "running";

// A listed task with the label and pull request of its run, when the run has them.
export function withRunState(task: CloudTask, entry: CloudRunEntry): CloudTask {
  return { ...task, progressLabel: entry.label ?? task.progressLabel ?? null, prUrl: entry.prUrl ?? task.prUrl };
}

// The sidebar row's texts.
export function cloudRowTexts(task: CloudTask): { title: string; status: string; repo: string } {
  let status: string;
  if (isFailed(task.status)) status = "Failed";
  else if (!isFinished(task.status)) status = task.progressLabel || "Working";
  else status = task.prUrl ? "PR ready" : "Done";
  return { title: task.title.trim() || "Untitled work", status, repo: task.repoName || "Cloud" };
}

// The GitHub web address of a remote (SCP-like SSH, ssh:// or any URL naming github.com), or null.
export function githubWebUrl(remote: string | null | undefined): string | null {
  const text = (remote ?? "").trim();
  if (!text) return null;
  const match =
    /^git@github\.com:(.+)$/i.exec(text) ?? /^ssh:\/\/git@github\.com\/(.+)$/i.exec(text) ?? /github\.com\/(.+)$/i.exec(text);
  if (!match) return null;
  const path = match[1].replace(/\/+$/, "").replace(/\.git$/i, "").replace(/\/+$/, "");
  return path ? `https://github.com/${path}` : null;
}

export function cloudTaskTitle(prompt: string): string {
  const trimmed = prompt.trim();
  return trimmed.slice(0, 60) || "Untitled work";
}

const ESCAPES = /\u001b\[[0-?]*[ -/]*[@-~]|\u001b\][^\u0007]*(\u0007|\u001b\\)|\u001b[@-Z\\-_]/g;

export function cleanRunError(raw: string): string {
  if (/ERR_NGROK_\d+/.test(raw) || /endpoint .* is offline/i.test(raw)) return "Vimstead is unreachable. The ngrok tunnel is offline.";
  let text = raw.replace(ESCAPES, "");
  const doctype = text.search(/<!DOCTYPE/i);
  if (doctype >= 0) text = text.slice(0, doctype);
  text = text.replace(/<[^>]*>/g, " ").replace(/\s+/g, " ").trim();
  if (text.length > 280) text = `${text.slice(0, 280)}…`;
  return text || "Cloud run failed.";
}

// The error shown after the run's transcript, or null.
export function runError(task: CloudTask, events: CloudRunEvent[]): string | null {
  for (let index = events.length - 1; index >= 0; index--) {
    const event = events[index];
    if (event.type === "run.status" && event.status === "failed") {
      return typeof event.error === "string" && event.error ? cleanRunError(event.error) : "Cloud run failed.";
    }
  }
  return isFailed(task.status) ? "Cloud run failed." : null;
}

// Whether the run is still working: the newest status decides, a newer follow-up means working.
export function isRunWorking(task: CloudTask, events: CloudRunEvent[]): boolean {
  for (let index = events.length - 1; index >= 0; index--) {
    const event = events[index];
    if (event.type === "run.status") return event.status === "queued" || event.status === "running";
    if (event.type === "user.message") return true;
  }
  return !isFinished(task.status) && !isFailed(task.status);
}

export type RunBlock =
  | { kind: "user"; text: string }
  | { kind: "text"; text: string }
  | { kind: "tools"; tools: Array<{ name: string; detail: string }> }
  | { kind: "step"; text: string; done: boolean; url?: string };

const squeeze = (text: string) => text.replace(/\n{3,}/g, "\n\n").trim();

function toolDetail(input: unknown, output: unknown): string {
  if (typeof input === "string" && input.trim()) return input;
  if (input && typeof input === "object") {
    const record = input as Record<string, unknown>;
    for (const key of ["command", "file_path", "filePath", "path", "pattern", "query", "url", "description"]) {
      const value = record[key];
      if (typeof value === "string" && value.trim()) return value.trim();
    }
  }
  const first = typeof output === "string" ? (output.split("\n")[0] ?? "") : "";
  return first.length > 80 ? `${first.slice(0, 80)}…` : first;
}

// The run as blocks: the prompt, the branch step, each turn's text and tools (split at follow-ups), and the
// pull requests opened.
export function runBlocks(prompt: string, events: CloudRunEvent[]): RunBlock[] {
  const blocks: RunBlock[] = [{ kind: "user", text: prompt }];
  const branch = events.find((event) => event.type === "run.branch");
  if (branch) blocks.push({ kind: "step", text: `created a branch ${String(branch.branchName ?? "")}`.trim(), done: true });
  else if (events.length > 0 && !events.some((event) => event.type === "run.status" && event.status === "failed")) {
    blocks.push({ kind: "step", text: "creating a branch...", done: false });
  }
  let text = "";
  let tools: Array<{ name: string; detail: string; id: string }> = [];
  const flush = () => {
    const squeezed = squeeze(text);
    if (squeezed) blocks.push({ kind: "text", text: squeezed });
    text = "";
  };
  const flushTools = () => {
    if (tools.length) blocks.push({ kind: "tools", tools: tools.map(({ name, detail }) => ({ name, detail })) });
    tools = [];
  };
  for (const event of events) {
    if (event.type === "agent.stdout") {
      if (tools.length) flushTools();
      text += String(event.chunk ?? "");
    } else if (event.type === "agent.tool") {
      flush();
      const id = String(event.id ?? "");
      const detail = toolDetail(event.input, event.output);
      const seen = id ? tools.find((tool) => tool.id === id) : undefined;
      if (seen) {
        if (detail) seen.detail = detail;
      } else tools.push({ id, name: String(event.name ?? "Tool"), detail });
    } else if (event.type === "user.message") {
      flush();
      flushTools();
      blocks.push({ kind: "user", text: String(event.text ?? "") });
    } else if (event.type === "run.pr") {
      flush();
      flushTools();
      const label = event.number != null ? `opened pull request #${String(event.number)}` : `opened pull request ${String(event.title ?? "")}`;
      blocks.push({ kind: "step", text: label, done: true, url: typeof event.url === "string" ? event.url : undefined });
    }
  }
  flush();
  flushTools();
  return blocks;
}
