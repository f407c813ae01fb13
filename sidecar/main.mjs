// korvanth-sidecar: runs Claude Code through the Claude agent SDK on behalf of Korvanth.
//
// Protocol: JSON-RPC 2.0, one JSON object per line on standard input (requests) and standard output (responses
// and notifications). Requests:
//   "initialize"    loads the SDK; answers {"name", "version", "sdkVersion"}
//   "shutdown"      answers {} and exits once every query has ended
//   "agent.status"  answers {"anthropicApiKeyConfigured", "activeQueries"}
//   "agent.query"   runs one query; every SDK message goes out unchanged as "agent/message" {"requestId",
//                   "message"}, then the request is answered with the query's last "result" message (null when
//                   there was none), or with an error. "accessMode" ("read-only", "current", "full-access") says
//                   what its tools may do, "permissionMode": "plan" puts it in plan mode
// The sidecar sends one request of its own: "agent/requestPermission" {"requestId", "sessionId", "toolName",
// "input", "toolUseId", "blockedPath", "decisionReason"}, when a tool of a "current" query needs the user's
// approval; Korvanth answers {"behavior": "allow"} or {"behavior": "deny", "message"}.
//   "agent.steer"   {"sessionId", "prompt"}: feeds the prompt into the running query of that session;
//                   answers {"accepted": true} when it joined one, else {"accepted": false}
//   "agent.cancel"  {"requestId", "sessionId"?}: answers at once with {"cancelled"}; a cancelled query gets
//                   "agent/aborted" {"requestId"} and ends
// Unknown methods and malformed lines are answered with JSON-RPC errors and the sidecar keeps running. It exits on
// "shutdown", at the end of its input, and on SIGTERM, and ends every query it started before it does.
// The environment carries ANTHROPIC_API_KEY and, when Korvanth found one, KORVANTH_CLAUDE_CODE_BIN_PATH (the
// Claude Code program to run instead of the SDK's own). Nothing here ever writes the key anywhere.
import { randomUUID } from "node:crypto";
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import readline from "node:readline";

// `korvanth-sidecar --claude-code-path`: prints the Claude Code program its queries would run (the one Korvanth
// named, else the SDK's own for this platform) and exits 0, or exits 1 when there is none.
if (process.argv.includes("--claude-code-path")) {
  const named = process.env.KORVANTH_CLAUDE_CODE_BIN_PATH;
  let found = named && fs.existsSync(named) ? named : null;
  if (!found) {
    const resolve = createRequire(import.meta.url).resolve;
    for (const suffix of ["", "-musl"]) {
      try {
        const path = resolve(`@anthropic-ai/claude-agent-sdk-${process.platform}-${process.arch}${suffix}/claude`);
        if (fs.existsSync(path)) {
          found = path;
          break;
        }
      } catch {
        // Not installed for this platform: try the next build.
      }
    }
  }
  if (found) process.stdout.write(`${found}\n`);
  process.exit(found ? 0 : 1);
}

const kPackage = JSON.parse(fs.readFileSync(new URL("./package.json", import.meta.url), "utf8"));
const kSdkName = "@anthropic-ai/claude-agent-sdk";

// How long a cancelled query may take to end after its interrupt before it is aborted outright, and how long
// the sidecar waits for its queries at exit.
const kInterruptGraceMs = 1500;
const kExitGraceMs = 4000;

const errors = {
  parse: -32700,
  invalidRequest: -32600,
  methodNotFound: -32601,
  invalidParams: -32602,
  internal: -32603,
  queryFailed: -32000,
};

// ---- Output ----

let outputOpen = true;
process.stdout.on("error", () => {
  // Korvanth has gone: nobody reads the answers any more.
  outputOpen = false;
  shutdown();
});

function send(message) {
  if (!outputOpen) return;
  process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n");
}

const respond = (id, result) => send({ id, result: result ?? null });
const respondError = (id, code, message) => send({ id, error: { code, message } });
const notify = (method, params) => send({ method, params });

class RpcError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// ---- The SDK ----

let sdk = null;

async function loadSdk() {
  if (sdk) return sdk;
  try {
    sdk = await import(kSdkName);
  } catch (error) {
    throw new RpcError(errors.internal, `Failed to load ${kSdkName}: ${error.message}`);
  }
  return sdk;
}

function sdkVersion() {
  try {
    const url = new URL(`./node_modules/${kSdkName}/package.json`, import.meta.url);
    return JSON.parse(fs.readFileSync(url, "utf8")).version;
  } catch {
    return null;
  }
}

// ---- Queries ----

// A query's prompt stream: the first prompt, then whatever "agent.steer" adds, until it is closed.
class PromptStream {
  constructor() {
    this.pending = [];
    this.wake = null;
    this.closed = false;
  }
  push(message) {
    this.pending.push(message);
    this.#wakeUp();
  }
  close() {
    this.closed = true;
    this.#wakeUp();
  }
  #wakeUp() {
    if (this.wake) this.wake();
    this.wake = null;
  }
  async *[Symbol.asyncIterator]() {
    while (true) {
      if (this.pending.length) {
        yield this.pending.shift();
      } else if (this.closed) {
        return;
      } else {
        await new Promise((resolve) => (this.wake = resolve));
      }
    }
  }
}

const kTerminalLifecycle = new Set(["completed", "cancelled", "failed", "discarded"]);

// One running "agent.query".
class RunningQuery {
  constructor(requestId, sessionId) {
    this.requestId = requestId;
    this.sessionId = sessionId;
    this.prompts = new PromptStream();
    this.abort = new AbortController();
    this.handle = null;
    this.cancelled = false;
    // User messages sent and not answered yet, by uuid; the prompt stream closes when none is left, so the query
    // ends after the answer to its last prompt.
    this.unanswered = new Set();
    this.answeredSinceLastPrompt = false;
    this.ended = new Promise((resolve) => (this.markEnded = resolve));
  }

  get acceptsPrompts() {
    return !this.prompts.closed && !this.cancelled;
  }

  addPrompt(text) {
    const uuid = randomUUID();
    this.unanswered.add(uuid);
    this.answeredSinceLastPrompt = false;
    this.prompts.push({ type: "user", message: { role: "user", content: text }, parent_tool_use_id: null, session_id: "", uuid });
  }

  // Follows which prompts have been answered, from the result messages and the prompts' lifecycle.
  observe(message) {
    if (message.type === "result") {
      const answered = [message.user_message_uuid, ...(message.user_message_uuids ?? [])];
      for (const uuid of answered) this.unanswered.delete(uuid);
      this.answeredSinceLastPrompt = true;
    } else if (message.type === "command_lifecycle" && kTerminalLifecycle.has(message.state)) {
      this.unanswered.delete(message.command_uuid);
    } else {
      return;
    }
    if (this.unanswered.size === 0 && this.answeredSinceLastPrompt) this.prompts.close();
  }

  // Stops the query: an interrupt ends the running turn at once, the closed prompt stream ends Claude Code;
  // an abort follows if that has not ended it soon.
  stop() {
    this.prompts.close();
    if (this.handle) this.handle.interrupt().catch(() => {});
    const timer = setTimeout(() => this.abort.abort(), kInterruptGraceMs);
    this.ended.then(() => clearTimeout(timer));
  }
}

const queries = new Map(); // String(request id) -> RunningQuery

function requireString(params, name, { optional = false } = {}) {
  const value = params[name];
  if (value === undefined || value === null) {
    if (optional) return undefined;
    throw new RpcError(errors.invalidParams, `${name} is required`);
  }
  if (typeof value !== "string") throw new RpcError(errors.invalidParams, `${name} must be a string`);
  return value;
}

// ---- Access modes ----
//
// "full-access": permissions are bypassed; Claude Code never asks.
// "read-only": nothing that writes a file, runs a command or reaches outside the workspace runs: a hook refuses
//   every tool but the reading ones, with the reason, and any other permission prompt (a read outside the
//   workspace) is refused too.
// "current" (and any other text): file edits inside the workspace run; commands and anything else ask the user:
//   the sidecar sends Korvanth the request "agent/requestPermission" and waits for its answer.
// Plan mode ("permissionMode": "plan") refuses what needs approval, as there is nobody to ask in it.

const kReadTools = new Set(["Read", "Glob", "Grep", "LS", "NotebookRead", "TodoWrite", "TodoRead", "ToolSearch", "ExitPlanMode"]);
const kEditTools = new Set(["Edit", "MultiEdit", "Write", "NotebookEdit"]);

function readOnlyRefusal(toolName) {
  return `${toolName} is not allowed: the user chose read-only access for this workspace, so no tool may write ` +
    `files, run commands or reach outside the workspace. Answer from what can be read, or ask the user to ` +
    `change the access mode.`;
}

function preToolUse(decide) {
  return [{ hooks: [async (input) => {
    const decision = decide(input.tool_name);
    if (!decision) return { continue: true };
    return {
      hookSpecificOutput: { hookEventName: "PreToolUse", permissionDecision: decision.behavior, permissionDecisionReason: decision.reason },
    };
  }] }];
}

// Requests the sidecar sends to Korvanth, by id, until answered.
const outgoing = new Map();
let nextOutgoingId = 1;

function askKorvanth(method, params, signal) {
  const id = `sidecar-${nextOutgoingId++}`;
  return new Promise((resolve, reject) => {
    const settle = (fn, value) => {
      if (!outgoing.has(id)) return;
      outgoing.delete(id);
      signal?.removeEventListener("abort", onAbort);
      fn(value);
    };
    const onAbort = () => settle(reject, new Error("cancelled"));
    outgoing.set(id, { resolve: (value) => settle(resolve, value), reject: (error) => settle(reject, error) });
    if (signal?.aborted) return onAbort();
    signal?.addEventListener("abort", onAbort);
    send({ id, method, params });
  });
}

// An answer of Korvanth to one of the sidecar's requests; false when the line is none.
function takeAnswer(message) {
  if (!("id" in message) || "method" in message || !outgoing.has(message.id)) return false;
  const pending = outgoing.get(message.id);
  if (message.error) pending.reject(new Error(message.error.message ?? "request failed"));
  else pending.resolve(message.result);
  return true;
}

function askUser(running) {
  return async (toolName, input, options) => {
    let answer;
    try {
      answer = await askKorvanth("agent/requestPermission", {
        blockedPath: options?.blockedPath ?? null,
        decisionReason: options?.decisionReason ?? null,
        input,
        requestId: running.requestId,
        sessionId: running.sessionId,
        toolName,
        toolUseId: options?.toolUseID ?? null,
      }, options?.signal);
    } catch (error) {
      return { behavior: "deny", message: `${toolName} was not approved: ${error?.message ?? error}.` };
    }
    if (answer?.behavior === "allow") return { behavior: "allow", updatedInput: input };
    return { behavior: "deny", message: answer?.message || `The user declined ${toolName}.` };
  };
}

function refuseAll(reason) {
  return async (toolName) => ({ behavior: "deny", message: reason(toolName) });
}

// Claude Code refuses to bypass permissions for root unless told that it runs in a sandbox; Korvanth never
// says so by itself.
function checkBypassAllowed() {
  if (typeof process.getuid !== "function" || process.getuid() !== 0 || process.env.IS_SANDBOX === "1") return;
  throw new RpcError(errors.queryFailed,
    "Full access is not available: Claude Code refuses to skip permission checks when it runs as root outside " +
    "a sandbox. Choose \"Ask for approval\" or \"Read only\" access for this workspace, or run Korvanth as a normal user " +
    "(or set IS_SANDBOX=1 in its environment when it runs inside a container or virtual machine of its own).");
}

function applyAccess(options, params, running) {
  const permissionMode = requireString(params, "permissionMode", { optional: true });
  const accessMode = requireString(params, "accessMode", { optional: true }) ?? "current";
  if (permissionMode === "plan") {
    options.permissionMode = "plan";
    options.canUseTool = refuseAll((toolName) => `${toolName} is not allowed in plan mode.`);
  } else if (accessMode === "full-access" || permissionMode === "bypassPermissions") {
    checkBypassAllowed();
    options.permissionMode = "bypassPermissions";
    options.allowDangerouslySkipPermissions = true;
  } else if (accessMode === "read-only") {
    options.permissionMode = "default";
    options.hooks = { PreToolUse: preToolUse((tool) => (kReadTools.has(tool) ? null : { behavior: "deny", reason: readOnlyRefusal(tool) })) };
    options.canUseTool = refuseAll(readOnlyRefusal);
  } else {
    options.permissionMode = "acceptEdits";
    // Commands always ask, also those Claude Code would run by itself; reads and edits follow its own checks,
    // which ask only outside the workspace.
    options.hooks = {
      PreToolUse: preToolUse((tool) => (kReadTools.has(tool) || kEditTools.has(tool) ? null : { behavior: "ask", reason: "The user approves each command." })),
    };
    options.canUseTool = askUser(running);
  }
}

// The project's own instructions (CLAUDE.md in the workspace's folder), which Claude Code does not read without
// the project's settings: text for the model, never run. They go on Claude Code's command line, which takes at
// most 128 KiB an argument.
const kMaxInstructions = 64 * 1024;
function projectInstructions(cwd) {
  const parts = [];
  for (const name of ["CLAUDE.md", ".claude/CLAUDE.md", "CLAUDE.local.md"]) {
    try {
      const text = fs.readFileSync(path.join(cwd, name), "utf8");
      if (text.trim()) parts.push(`Contents of ${path.join(cwd, name)}:\n\n${text}`);
    } catch {
      // No such file, or not readable: nothing to add.
    }
  }
  return parts.join("\n\n").slice(0, kMaxInstructions);
}

function queryOptions(params, running) {
  const options = {
    cwd: requireString(params, "cwd"),
    abortController: running.abort,
    includePartialMessages: params.includePartialMessages === true,
    persistSession: params.persistSession !== false,
    // The user's own settings only: a repository's .claude/settings.json, .claude/settings.local.json and .mcp.json
    // can name commands (hooks, key helpers, a status line, MCP servers) that Claude Code would run on their own.
    settingSources: ["user"],
  };
  const instructions = projectInstructions(options.cwd);
  if (instructions) options.extraArgs = { "append-system-prompt": instructions };
  applyAccess(options, params, running);
  const model = requireString(params, "model", { optional: true });
  if (model) options.model = model;
  const effort = requireString(params, "effortLevel", { optional: true });
  if (effort) options.effort = effort;
  const resume = requireString(params, "resume", { optional: true });
  if (resume) options.resume = resume;
  const claudeBin = process.env.KORVANTH_CLAUDE_CODE_BIN_PATH;
  if (claudeBin) options.pathToClaudeCodeExecutable = claudeBin;
  return options;
}

async function runQuery(id, params) {
  const prompt = requireString(params, "prompt");
  const sessionId = requireString(params, "sessionId", { optional: true }) ?? "";
  const key = String(id);
  if (queries.has(key)) throw new RpcError(errors.invalidRequest, `request ${key} is already running`);
  const running = new RunningQuery(id, sessionId);
  const options = queryOptions(params, running);
  const { query } = await loadSdk();
  if (shuttingDown) throw new RpcError(errors.queryFailed, "sidecar is shutting down");

  queries.set(key, running);
  let lastResult = null;
  try {
    running.addPrompt(prompt);
    running.handle = query({ prompt: running.prompts, options });
    for await (const message of running.handle) {
      if (running.cancelled) continue;
      running.observe(message);
      if (message && message.type === "result") lastResult = message;
      notify("agent/message", { requestId: id, message });
    }
  } catch (error) {
    // Claude Code exits with an error after a failed result: the result says why, the exit only that it ended.
    const reason = failedResultText(lastResult) ?? error?.message ?? String(error);
    if (!running.cancelled) throw new RpcError(errors.queryFailed, reason);
  } finally {
    running.prompts.close();
    queries.delete(key);
    running.markEnded();
  }
  return running.cancelled ? { aborted: true, ok: true } : lastResult;
}

// The reason a result message gives for a failed query, or null for a successful one.
function failedResultText(result) {
  if (!result || (!result.is_error && result.subtype === "success")) return null;
  if (typeof result.result === "string" && result.result.trim()) return result.result;
  if (Array.isArray(result.errors) && typeof result.errors[0] === "string") return result.errors[0];
  return `Claude Code ended the turn with ${result.subtype ?? "an error"}`;
}

function findBySession(sessionId) {
  let found = null;
  for (const running of queries.values()) {
    if (running.sessionId === sessionId && running.acceptsPrompts) found = running;
  }
  return found;
}

function steer(params) {
  const sessionId = requireString(params, "sessionId").trim();
  if (!sessionId) throw new RpcError(errors.invalidParams, "sessionId is required");
  const prompt = requireString(params, "prompt");
  const running = findBySession(sessionId);
  if (!running) return { accepted: false };
  running.addPrompt(prompt);
  return { accepted: true };
}

function cancel(params) {
  const requestId = params.requestId;
  if (requestId === undefined || requestId === null) throw new RpcError(errors.invalidParams, "requestId is required");
  const running = queries.get(String(requestId));
  if (!running || running.cancelled) return { cancelled: false };
  running.cancelled = true;
  notify("agent/aborted", { requestId: running.requestId });
  running.stop();
  return { cancelled: true };
}

// ---- Shutting down ----

let shuttingDown = false;

async function shutdown() {
  if (shuttingDown) return;
  shuttingDown = true;
  const running = [...queries.values()];
  for (const query of running) {
    query.cancelled = true;
    query.stop();
  }
  const limit = new Promise((resolve) => setTimeout(resolve, kExitGraceMs));
  await Promise.race([Promise.all(running.map((query) => query.ended)), limit]);
  process.exit(0);
}

process.on("SIGTERM", shutdown);
process.on("SIGINT", shutdown);
process.on("SIGHUP", shutdown);

// ---- Requests ----

const methods = {
  async initialize() {
    await loadSdk();
    return { name: kPackage.name, sdkVersion: sdkVersion(), version: kPackage.version };
  },
  async shutdown() {
    setImmediate(shutdown);
    return {};
  },
  async "agent.status"() {
    const key = process.env.ANTHROPIC_API_KEY;
    return { activeQueries: queries.size, anthropicApiKeyConfigured: typeof key === "string" && key.trim() !== "" };
  },
  "agent.query": (params, id) => runQuery(id, params),
  async "agent.steer"(params) {
    return steer(params);
  },
  async "agent.cancel"(params) {
    return cancel(params);
  },
};

function isValidId(id) {
  return typeof id === "string" || (typeof id === "number" && Number.isFinite(id));
}

async function handleLine(line) {
  if (line.trim() === "") return;
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    return respondError(null, errors.parse, "Parse error");
  }
  if (request === null || typeof request !== "object" || Array.isArray(request)) {
    return respondError(null, errors.invalidRequest, "Invalid Request");
  }
  const hasId = "id" in request && request.id !== null;
  const id = hasId && isValidId(request.id) ? request.id : null;
  if (hasId && id === null) return respondError(null, errors.invalidRequest, "Invalid Request: bad id");
  if (takeAnswer(request)) return;
  if (typeof request.method !== "string") return respondError(id, errors.invalidRequest, "Invalid Request: no method");
  const method = Object.hasOwn(methods, request.method) ? methods[request.method] : null;
  if (!hasId) return; // a notification: nothing to answer, and none is understood
  if (!method) return respondError(id, errors.methodNotFound, `Method not found: ${request.method}`);
  const params = request.params ?? {};
  if (typeof params !== "object" || Array.isArray(params)) {
    return respondError(id, errors.invalidParams, "params must be an object");
  }
  try {
    respond(id, await method(params, id));
  } catch (error) {
    const code = error instanceof RpcError ? error.code : errors.internal;
    respondError(id, code, error?.message ?? String(error));
  }
}

const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
lines.on("line", (line) => {
  handleLine(line).catch((error) => process.stderr.write(`korvanth-sidecar: ${error?.stack ?? error}\n`));
});
lines.on("close", shutdown);
