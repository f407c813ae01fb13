// A loopback stand-in for the Anthropic Messages API, for tests that run the real Claude agent SDK offline
// (ANTHROPIC_BASE_URL=http://127.0.0.1:<port>). It prints its port as the first line of standard output,
// appends every request to <log file> (first argument, one line each: method, path, the x-api-key header and
// the JSON body) and answers:
//   POST /v1/messages                 a short assistant text with usage, streamed when the body asks for it;
//                                     a conversation whose last user text holds "[hang]" gets the start of a
//                                     stream that never ends (a turn still running, for cancelling); one
//                                     holding "[slow]" gets its reply over a second; one holding "[tool]", in
//                                     a request that offers tools, gets a Bash tool call (`echo tool-ran`)
//                                     until a tool result follows that prompt; a prompt with a line
//                                     "[tools] <JSON list of {name, input}>" gets those tool calls, in one
//                                     message, likewise; one with a line "[say] <JSON list of texts>" gets its
//                                     reply streamed as exactly those text deltas; one holding "[fail]" gets
//                                     a 500 API error
//   POST /v1/messages/count_tokens    {"input_tokens": 10}
//   anything else                     404 with an API error body
// It ends when its standard input ends, so a test that dies leaves nothing behind.
import fs from "node:fs";
import http from "node:http";

const logPath = process.argv[2];
const kReplyText = "Hello from the fake model.";
const kUsage = { input_tokens: 12, output_tokens: 7, cache_read_input_tokens: 3, cache_creation_input_tokens: 2 };

function lastUserText(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  for (let i = messages.length - 1; i >= 0; i--) {
    const message = messages[i];
    if (message.role !== "user") continue;
    if (typeof message.content === "string") return message.content;
    if (Array.isArray(message.content)) {
      return message.content.filter((b) => b && b.type === "text").map((b) => b.text).join("\n");
    }
  }
  return "";
}

let counter = 0;

function message(body) {
  counter += 1;
  return {
    id: `msg_fake_${counter}`,
    type: "message",
    role: "assistant",
    model: body.model || "claude-fake",
    content: [{ type: "text", text: kReplyText }],
    stop_reason: "end_turn",
    stop_sequence: null,
    usage: kUsage,
  };
}

function sse(res, type, data) {
  res.write(`event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`);
}

const textOf = (m) => (typeof m.content === "string" ? m.content : Array.isArray(m.content) ?
  m.content.filter((b) => b && b.type === "text").map((b) => b.text).join("\n") : "");
const holdsToolResult = (m) => Array.isArray(m.content) && m.content.some((b) => b && b.type === "tool_result");

// The user message being answered: the last one with text and no tool results (a resumed conversation holds
// the earlier ones too); its index and text.
function currentPrompt(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  for (let i = messages.length - 1; i >= 0; i--) {
    const m = messages[i];
    if (m.role === "user" && !holdsToolResult(m) && textOf(m) !== "") return { index: i, text: textOf(m) };
  }
  return { index: -1, text: "" };
}

// Whether a tool has answered since the prompt being answered.
function hasToolResult(body) {
  const messages = Array.isArray(body.messages) ? body.messages : [];
  return messages.slice(currentPrompt(body).index + 1).some((m) => m.role === "user" && holdsToolResult(m));
}

// The JSON after `marker` on a line of the prompt being answered; none when there is no such line.
function directive(body, marker) {
  for (const line of currentPrompt(body).text.split("\n")) {
    const at = line.indexOf(marker);
    if (at >= 0) return JSON.parse(line.slice(at + marker.length));
  }
  return null;
}

// The tool calls the prompt asks for, while none of them has a result yet.
function wantedToolCalls(body) {
  if (!Array.isArray(body.tools) || body.tools.length === 0 || hasToolResult(body)) return null;
  const scripted = directive(body, "[tools]");
  if (scripted) return Array.isArray(scripted) ? scripted : [scripted];
  if (body.tools.some((t) => t.name === "Bash") && currentPrompt(body).text.includes("[tool]")) {
    return [{ name: "Bash", input: { command: "echo tool-ran", description: "Print a word" } }];
  }
  return null;
}

function streamToolCalls(res, body, calls) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", "request-id": "req_fake" });
  const full = message(body);
  sse(res, "message_start", {
    message: { ...full, content: [], stop_reason: null, usage: { ...kUsage, output_tokens: 1 } },
  });
  sse(res, "content_block_start", { index: 0, content_block: { type: "text", text: "" } });
  sse(res, "content_block_delta", { index: 0, delta: { type: "text_delta", text: "I will run it." } });
  sse(res, "content_block_stop", { index: 0 });
  calls.forEach((call, n) => {
    const index = n + 1;
    sse(res, "content_block_start", {
      index,
      content_block: { type: "tool_use", id: `toolu_fake_${counter}_${index}`, name: call.name, input: {} },
    });
    sse(res, "content_block_delta", { index, delta: { type: "input_json_delta", partial_json: JSON.stringify(call.input) } });
    sse(res, "content_block_stop", { index });
  });
  sse(res, "message_delta", { delta: { stop_reason: "tool_use", stop_sequence: null }, usage: { output_tokens: 7 } });
  sse(res, "message_stop", {});
  res.end();
}

function stream(res, body, hang, slow) {
  res.writeHead(200, { "content-type": "text/event-stream", "cache-control": "no-cache", "request-id": "req_fake" });
  const full = message(body);
  sse(res, "message_start", {
    message: { ...full, content: [], stop_reason: null, usage: { ...kUsage, output_tokens: 1 } },
  });
  sse(res, "content_block_start", { index: 0, content_block: { type: "text", text: "" } });
  const deltas = directive(body, "[say]");
  if (deltas) {
    for (const text of deltas) sse(res, "content_block_delta", { index: 0, delta: { type: "text_delta", text } });
    sse(res, "content_block_stop", { index: 0 });
    sse(res, "message_delta", { delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: 7 } });
    sse(res, "message_stop", {});
    return res.end();
  }
  if (hang) {
    sse(res, "content_block_delta", { index: 0, delta: { type: "text_delta", text: "Thinking" } });
    const keepAlive = setInterval(() => res.write("event: ping\ndata: {\"type\":\"ping\"}\n\n"), 200);
    res.on("close", () => clearInterval(keepAlive));
    return;
  }
  sse(res, "content_block_delta", { index: 0, delta: { type: "text_delta", text: "Hello from " } });
  setTimeout(() => {
    sse(res, "content_block_delta", { index: 0, delta: { type: "text_delta", text: "the fake model." } });
    sse(res, "content_block_stop", { index: 0 });
    sse(res, "message_delta", { delta: { stop_reason: "end_turn", stop_sequence: null }, usage: { output_tokens: 7 } });
    sse(res, "message_stop", {});
    res.end();
  }, slow ? 1000 : 0);
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on("data", (chunk) => chunks.push(chunk));
  req.on("end", () => {
    const text = Buffer.concat(chunks).toString("utf8");
    let body = {};
    try {
      body = text ? JSON.parse(text) : {};
    } catch {
      body = { unparsed: text };
    }
    const path = req.url.split("?")[0];
    const apiKey = req.headers["x-api-key"] ?? null;
    fs.appendFileSync(logPath, JSON.stringify({ method: req.method, path, apiKey, body }) + "\n");
    if (req.method === "POST" && path === "/v1/messages") {
      const prompt = lastUserText(body);
      if (prompt.includes("[fail]")) {
        res.writeHead(500, { "content-type": "application/json", "request-id": "req_fake" });
        return res.end(JSON.stringify({ type: "error", error: { type: "api_error", message: "Internal server error" } }));
      }
      const calls = body.stream ? wantedToolCalls(body) : null;
      if (calls) return streamToolCalls(res, body, calls);
      if (body.stream) return stream(res, body, prompt.includes("[hang]"), prompt.includes("[slow]"));
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify(message(body)));
    }
    if (req.method === "POST" && path === "/v1/messages/count_tokens") {
      res.writeHead(200, { "content-type": "application/json" });
      return res.end(JSON.stringify({ input_tokens: 10 }));
    }
    res.writeHead(404, { "content-type": "application/json" });
    res.end(JSON.stringify({ type: "error", error: { type: "not_found_error", message: `no route ${path}` } }));
  });
});

server.listen(0, "127.0.0.1", () => {
  process.stdout.write(`${server.address().port}\n`);
});
process.stdin.on("data", () => {});
process.stdin.on("end", () => process.exit(0));
