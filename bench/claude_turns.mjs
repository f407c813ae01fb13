// A stand-in sidecar for the Claude turn benchmark: answers "initialize", "shutdown", "agent.status" and
// "agent.cancel" at once, and streams each "agent.query" as a short turn of the agent SDK (a message start, five
// text deltas, the assistant message and a result with usage and session id) before answering it.
import readline from "node:readline";

const send = (message) => process.stdout.write(JSON.stringify({ jsonrpc: "2.0", ...message }) + "\n");
const delta = (text) => ({
  type: "stream_event",
  event: { type: "content_block_delta", index: 0, delta: { type: "text_delta", text } },
});
const words = ["Hello ", "from ", "the ", "bench ", "model."];

readline.createInterface({ input: process.stdin }).on("line", (line) => {
  const request = JSON.parse(line);
  const { id, method, params } = request;
  if (method === "agent.query") {
    const sessionId = params.resume ?? "bench-session";
    const notify = (message) => send({ method: "agent/message", params: { requestId: id, message } });
    for (const word of words) notify(delta(word));
    notify({ type: "assistant", session_id: sessionId, message: { content: [{ type: "text", text: words.join("") }] } });
    const result = {
      type: "result", subtype: "success", result: words.join(""), session_id: sessionId,
      usage: { input_tokens: 12, output_tokens: 7, cache_read_input_tokens: 3 },
    };
    notify(result);
    return send({ id, result });
  }
  if (method === "shutdown") {
    send({ id, result: {} });
    return process.exit(0);
  }
  send({ id, result: method === "agent.cancel" ? { cancelled: false } : {} });
});
