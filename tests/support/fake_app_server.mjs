// A stand-in agent server for the client tests, driven by a scenario file (first argument).
// It writes its pid to <scenario>.pid, logs every line it receives to <scenario>.log and answers by the scenario:
//   {"startup": [actions], "on": {"<method>": [actions]}, "onResponse": [actions]}
// A request whose method is not listed gets {"id", "result": {}}; a listed method with no actions is never answered.
// Actions: {"reply": result} {"error": value} {"send": message} {"raw": text} {"stderr": text} {"sleep": ms}
//          {"exit": code} {"sendEnv": name} (a notification "fake/env" with the variable's value, null when unset).
//          In "send" messages and "reply" results the text "$id" stands for the id of the message being handled,
//          "$params.<name>" for that member of its params and "$env.<name>" for that variable (null when unset);
//          in "raw" texts "$id" is replaced by that id.
import fs from "node:fs";
import readline from "node:readline";

const scenarioPath = process.argv[2];
const scenario = JSON.parse(fs.readFileSync(scenarioPath, "utf8"));
const logPath = scenarioPath + ".log";
fs.writeFileSync(logPath, "");
fs.writeFileSync(scenarioPath + ".pid", String(process.pid));

const write = (stream, text) => new Promise((resolve) => stream.write(text, resolve));

function substitute(value, message) {
  if (value === "$id") return message && message.id;
  if (typeof value === "string" && value.startsWith("$params.")) {
    return (message && message.params && message.params[value.slice(8)]) ?? null;
  }
  if (typeof value === "string" && value.startsWith("$env.")) return process.env[value.slice(5)] ?? null;
  if (Array.isArray(value)) return value.map((v) => substitute(v, message));
  if (value && typeof value === "object") {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, substitute(v, message)]));
  }
  return value;
}

async function run(actions, message) {
  const id = message && message.id;
  for (const action of actions) {
    if ("reply" in action) {
      await write(process.stdout, JSON.stringify({ id, result: substitute(action.reply, message) }) + "\n");
    } else if ("error" in action) await write(process.stdout, JSON.stringify({ id, error: action.error }) + "\n");
    else if ("send" in action) await write(process.stdout, JSON.stringify(substitute(action.send, message)) + "\n");
    else if ("raw" in action) await write(process.stdout, action.raw.replaceAll("$id", String(id)));
    else if ("stderr" in action) await write(process.stderr, action.stderr);
    else if ("sleep" in action) await new Promise((resolve) => setTimeout(resolve, action.sleep));
    else if ("exit" in action) process.exit(action.exit);
    else if ("sendEnv" in action) {
      const value = process.env[action.sendEnv] ?? null;
      const note = { method: "fake/env", params: { name: action.sendEnv, value, cwd: process.cwd() } };
      await write(process.stdout, JSON.stringify(note) + "\n");
    }
  }
}

await run(scenario.startup || []);
const on = scenario.on || {};
const lines = readline.createInterface({ input: process.stdin, crlfDelay: Infinity });
for await (const line of lines) {
  fs.appendFileSync(logPath, line + "\n");
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    continue;
  }
  if (typeof message.method === "string") {
    if (message.method in on) await run(on[message.method], message);
    else if (message.id !== undefined) await run([{ reply: {} }], message);
  } else if (message.id !== undefined) {
    await run(scenario.onResponse || [], message);
  }
}
process.exit(0);
