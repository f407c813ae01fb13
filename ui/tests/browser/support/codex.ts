// The real Codex CLI for the page's suites: the native binary of the pinned npm package in
// tests/agents, pointed by its config at a loopback stand-in for the model provider. The stand-in
// answers `POST /v1/responses` with server-sent events from a queue of scripted replies and records
// every request, so a test can script a turn and read what the agent sent.
import { existsSync, mkdirSync, writeFileSync } from "node:fs";
import { createServer, type IncomingMessage, type Server, type ServerResponse } from "node:http";
import type { AddressInfo } from "node:net";
import { arch } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const AGENT_PACKAGES = fileURLToPath(new URL("../../../../tests/agents/node_modules/@openai", import.meta.url));

// The native `codex` binary, or null when the agent test packages are not installed.
export function realCodexBinary(): string | null {
  const isArm = arch() === "arm64";
  const binary = resolve(
    AGENT_PACKAGES,
    isArm ? "codex-linux-arm64" : "codex-linux-x64",
    "vendor",
    isArm ? "aarch64-unknown-linux-musl" : "x86_64-unknown-linux-musl",
    "bin/codex",
  );
  return existsSync(binary) ? binary : null;
}

type StreamEvent = Record<string, unknown> & { type: string };

export interface ModelReply {
  events: StreamEvent[];
  keepOpen?: boolean; // a turn that is still running: the stream stays open
  intervalMs?: number; // events written one by one, this far apart
}

const completed = (id: string): StreamEvent => ({
  type: "response.completed",
  response: {
    id,
    usage: {
      input_tokens: 10,
      input_tokens_details: { cached_tokens: 0 },
      output_tokens: 5,
      output_tokens_details: { reasoning_tokens: 0 },
      total_tokens: 15,
    },
  },
});

let messageCount = 0;

// A finished assistant message; each reply's message has its own id, as the real provider gives.
export function textReply(text: string): ModelReply {
  const id = `msg_${++messageCount}`;
  const item = { type: "message", id, role: "assistant" };
  return {
    events: [
      { type: "response.created", response: { id: "resp_1" } },
      { type: "response.output_item.added", output_index: 0, item: { ...item, content: [] } },
      { type: "response.output_text.delta", item_id: id, output_index: 0, content_index: 0, delta: text },
      { type: "response.output_item.done", output_index: 0, item: { ...item, content: [{ type: "output_text", text }] } },
      completed("resp_1"),
    ],
  };
}

// A call of the CLI's command tool with `cmd`.
export function commandCall(callId: string, cmd: string): ModelReply {
  const item = { type: "function_call", id: `fc_${callId}`, call_id: callId, name: "exec_command", arguments: JSON.stringify({ cmd }) };
  return {
    events: [
      { type: "response.created", response: { id: "resp_call" } },
      { type: "response.output_item.added", output_index: 0, item },
      { type: "response.output_item.done", output_index: 0, item },
      completed("resp_call"),
    ],
  };
}

// A reasoning summary streamed in two pieces, then a call of the command tool, in one response.
export function reasoningThenCall(summary: string, callId: string, cmd: string): ModelReply {
  const reasoning = { type: "reasoning", id: `rs_${callId}` };
  const call = { type: "function_call", id: `fc_${callId}`, call_id: callId, name: "exec_command", arguments: JSON.stringify({ cmd }) };
  const half = Math.floor(summary.length / 2);
  const piece = (delta: string) => ({ type: "response.reasoning_summary_text.delta", item_id: reasoning.id, output_index: 0, summary_index: 0, delta });
  return {
    events: [
      { type: "response.created", response: { id: "resp_reasoning" } },
      { type: "response.output_item.added", output_index: 0, item: { ...reasoning, summary: [] } },
      { type: "response.reasoning_summary_part.added", item_id: reasoning.id, output_index: 0, summary_index: 0, part: { type: "summary_text", text: "" } },
      piece(summary.slice(0, half)),
      piece(summary.slice(half)),
      { type: "response.output_item.done", output_index: 0, item: { ...reasoning, summary: [{ type: "summary_text", text: summary }] } },
      { type: "response.output_item.added", output_index: 1, item: call },
      { type: "response.output_item.done", output_index: 1, item: call },
      completed("resp_reasoning"),
    ],
  };
}

// A long message streamed as `count` deltas, `intervalMs` apart.
export function streamedReply(count: number, intervalMs: number): ModelReply {
  const id = `msg_${++messageCount}`;
  const item = { type: "message", id, role: "assistant" };
  const words = Array.from({ length: count }, (_, index) => `word${index} `);
  return {
    intervalMs,
    events: [
      { type: "response.created", response: { id: "resp_stream" } },
      { type: "response.output_item.added", output_index: 0, item: { ...item, content: [] } },
      ...words.map((delta) => ({ type: "response.output_text.delta", item_id: id, output_index: 0, content_index: 0, delta })),
      { type: "response.output_item.done", output_index: 0, item: { ...item, content: [{ type: "output_text", text: words.join("") }] } },
      completed("resp_stream"),
    ],
  };
}

// A message that starts streaming and never finishes.
export function endlessReply(): ModelReply {
  return { events: textReply("still thinking").events.slice(0, 3), keepOpen: true };
}

export interface FakeModelServer {
  port: number;
  requests: unknown[];
  addReply(reply: ModelReply): void;
  // Writes `config.toml` into the agent home so that the CLI talks to this server and nothing else.
  writeCodexConfig(codexHome: string): void;
  close(): Promise<void>;
}

const sse = (event: StreamEvent) => `event: ${event.type}\ndata: ${JSON.stringify(event)}\n\n`;

async function readBody(request: IncomingMessage): Promise<string> {
  const chunks: Buffer[] = [];
  for await (const chunk of request) chunks.push(chunk as Buffer);
  return Buffer.concat(chunks).toString("utf8");
}

export async function startFakeModelServer(): Promise<FakeModelServer> {
  const replies: ModelReply[] = [];
  const requests: unknown[] = [];
  const open = new Set<ServerResponse>();
  const server: Server = createServer(async (request, response) => {
    if (request.method !== "POST" || !request.url?.startsWith("/v1/responses")) {
      response.writeHead(404).end();
      return;
    }
    const body = await readBody(request);
    try {
      requests.push(JSON.parse(body));
    } catch {
      requests.push(body);
    }
    const reply = replies.shift() ?? textReply("ok");
    if (reply.intervalMs) {
      response.writeHead(200, { "Content-Type": "text/event-stream" });
      open.add(response);
      response.on("close", () => open.delete(response));
      for (const event of reply.events) {
        if (response.destroyed) return;
        response.write(sse(event));
        await new Promise((done) => setTimeout(done, reply.intervalMs));
      }
      response.end();
      return;
    }
    const stream = reply.events.map(sse).join("");
    if (!reply.keepOpen) {
      response.writeHead(200, { "Content-Type": "text/event-stream", "Content-Length": Buffer.byteLength(stream) }).end(stream);
      return;
    }
    response.writeHead(200, { "Content-Type": "text/event-stream" });
    response.write(stream);
    open.add(response);
    response.on("close", () => open.delete(response));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  const port = (server.address() as AddressInfo).port;
  return {
    port,
    requests,
    addReply: (reply) => replies.push(reply),
    writeCodexConfig(codexHome) {
      mkdirSync(codexHome, { recursive: true });
      writeFileSync(
        join(codexHome, "config.toml"),
        `model = "fake-model"
model_provider = "fake"

[model_providers.fake]
name = "Fake"
base_url = "http://127.0.0.1:${port}/v1"
wire_api = "responses"
requires_openai_auth = false
request_max_retries = 0
stream_max_retries = 0

# Nothing that reaches past loopback.
[features]
plugins = false
remote_plugin = false
apps = false
in_app_updates = false
`,
      );
    },
    async close() {
      for (const response of open) response.destroy();
      server.closeAllConnections();
      await new Promise<void>((done) => server.close(() => done()));
    },
  };
}
