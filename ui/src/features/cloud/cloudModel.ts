// What the cloud views derive from a task and its run: the row's status text, the repository's GitHub
// address, the task title, and the run's error in a form fit to show.
import type { CloudTaskRow } from "../../bridge/types";
import type { CloudRunEntry, CloudRunEvent } from "./cloudRunStore";
import { SegmentBuilder, mergeToolGroups, parseAgentOutput, runTool, toolDetail, type RunSegment, type RunTool } from "./runOutput";

// A listed task with the progress label its run gives.
export interface CloudTask extends CloudTaskRow {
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

// A work step of the run, in the shape the transcript's step list draws; an opened pull request carries its
// record for the card.
export interface RunStep {
  id: string;
  kind: "setup";
  text: string;
  state: "loading" | "done";
  pullRequest?: { number: number; url: string | null; title: string | null; status: "OPEN" };
}

export type RunBlock =
  | { kind: "user"; text: string }
  | { kind: "text"; text: string }
  | { kind: "tools"; tools: RunTool[] }
  | { kind: "steps"; steps: RunStep[] };

const isFailedStatus = (event: CloudRunEvent) => event.type === "run.status" && event.status === "failed";

function branchStep(events: CloudRunEvent[]): RunStep | null {
  const branch = events.find((event) => event.type === "run.branch");
  if (branch) return { id: "branch", kind: "setup", text: `created a branch ${String(branch.branchName ?? "")}`.trim(), state: "done" };
  if (events.length > 0 && !events.some(isFailedStatus)) return { id: "branch", kind: "setup", text: "creating a branch...", state: "loading" };
  return null;
}

function pullRequestSteps(events: CloudRunEvent[]): RunStep[] {
  return events
    .filter((event) => event.type === "run.pr")
    .map((event, index) => {
      const number = Number(event.number);
      const title = typeof event.title === "string" && event.title.trim() ? event.title.trim() : null;
      const url = typeof event.url === "string" && event.url ? event.url : null;
      if (!Number.isInteger(number) || number <= 0) return { id: `pr-create-${index}`, kind: "setup", text: `opened pull request ${title ?? ""}`.trim(), state: "done" };
      return { id: `pr-create-${index}`, kind: "setup", text: `opened pull request #${number}`, state: "done", pullRequest: { number, url, title, status: "OPEN" } };
    });
}

// One turn's output from its tool events: text accumulates until a tool call; a call seen before in the turn
// changes its row only while that row's group is still open.
function turnFromToolEvents(events: CloudRunEvent[]): RunSegment[] {
  const builder = new SegmentBuilder();
  const rows = new Map<string, RunTool>();
  for (const event of events) {
    if (event.type === "agent.stdout") builder.addText(String(event.chunk ?? ""));
    if (event.type !== "agent.tool") continue;
    const name = String(event.name ?? "");
    const detail = toolDetail(name, event.input, event.output);
    const id = event.id == null ? "" : String(event.id);
    const seen = id ? rows.get(id) : undefined;
    if (seen) {
      if (detail && builder.openGroup()?.includes(seen) && !builder.pendingText().trim()) seen.detail = detail;
      continue;
    }
    const tool = runTool(name, detail);
    if (id) rows.set(id, tool);
    builder.addTool(tool);
  }
  return builder.done();
}

// The run as the transcript shows it: the prompt, the branch step, each turn's text with its tool calls in one
// group (turns split at follow-ups, each led by its text), and the pull requests opened after the first turn.
export function runBlocks(prompt: string, events: CloudRunEvent[]): RunBlock[] {
  const blocks: RunBlock[] = [{ kind: "user", text: prompt }];
  const branch = branchStep(events);
  if (branch) blocks.push({ kind: "steps", steps: [branch] });
  const withTools = events.some((event) => event.type === "agent.tool");
  const turns: Array<{ followUp: string | null; events: CloudRunEvent[] }> = [{ followUp: null, events: [] }];
  for (const event of events) {
    if (event.type === "user.message") turns.push({ followUp: String(event.text ?? ""), events: [] });
    else turns.at(-1)!.events.push(event);
  }
  turns.forEach((turn, index) => {
    if (turn.followUp !== null) blocks.push({ kind: "user", text: turn.followUp });
    const output = withTools
      ? turnFromToolEvents(turn.events)
      : parseAgentOutput(turn.events.filter((event) => event.type === "agent.stdout").map((event) => String(event.chunk ?? "")).join(""));
    blocks.push(...mergeToolGroups(output));
    if (index === 0) {
      const opened = pullRequestSteps(events);
      if (opened.length) blocks.push({ kind: "steps", steps: opened });
    }
  });
  return blocks;
}

// When the run's working began: its first event, else the task's creation ("2026-01-01 10:00:00" is UTC).
export function runStartedAt(task: CloudTask, events: CloudRunEvent[]): number | null {
  const first = events.find((event) => typeof event.ts === "string" && !Number.isNaN(Date.parse(event.ts)));
  if (first) return Date.parse(first.ts!);
  const created = (task.createdAt ?? "").trim();
  if (!created) return null;
  const utc = /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}(:\d{2}(\.\d+)?)?$/.test(created) ? `${created.replace(" ", "T")}Z` : created;
  const time = Date.parse(utc);
  return Number.isNaN(time) ? null : time;
}

// The tool group that may show a live label: the last turn's, which is the last group when no follow-up came
// after it; -1 when that turn has none.
export function lastTurnGroup(blocks: RunBlock[]): number {
  for (let index = blocks.length - 1; index >= 0; index -= 1) {
    if (blocks[index].kind === "tools") return index;
    if (blocks[index].kind === "user") return -1;
  }
  return -1;
}
