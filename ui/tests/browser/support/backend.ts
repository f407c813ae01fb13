// Starts the real `korvanth --headless` on a free loopback port with its own data, config and
// runtime folders, and reads the page address (with its token) from its output.
import { spawn, type ChildProcess } from "node:child_process";
import { appendFileSync, chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from "node:fs";
import { realCodexBinary } from "./codex";
import { createServer } from "node:net";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const UI_DIR = fileURLToPath(new URL("../../..", import.meta.url));
export const KORVANTH_BIN = resolve(UI_DIR, process.env.KORVANTH_BIN ?? "../build/debug/korvanth");
export const hasBackend = existsSync(KORVANTH_BIN);

// Whether a suite's peers are all there. Without them the suite is skipped with a warning, except under CI
// (the CI variable set), where the setup installs every peer and a missing one fails the run instead.
export function peersPresent(present: boolean, missing: string): boolean {
  if (present) return true;
  if (process.env.CI) throw new Error(`${missing} is missing under CI, where scripts/setup installs it.`);
  console.warn(`Skipping a suite: ${missing} is missing.`);
  return false;
}

export async function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.on("error", fail);
    server.listen(0, "127.0.0.1", () => {
      const address = server.address();
      server.close(() => done(typeof address === "object" && address ? address.port : 0));
    });
  });
}

// The folders one "user" of the backend keeps between starts, with test doubles on PATH: `zenity`
// answers the folder picker from a queue the test fills, `xdg-open` records what was opened, and `gh`
// is a GitHub CLI that is installed but signed in nowhere. The root lies outside /tmp, where the Codex
// CLI would refuse to build its sandbox.
export interface BackendHome {
  root: string;
  env: NodeJS.ProcessEnv;
  bin: string;
  dataDir: string; // the program's data folder: settings.json, workspaces.json, keys.json, the database
  // Queues the folder picker's next answer (null: the user cancels).
  answerFolderPicker(path: string | null): void;
  openedUrls(): string[];
  remove(): void;
}

const HOMES = join(UI_DIR, "node_modules/.cache/korvanth-browser");

const FAKE_TOOLS: Record<string, string> = {
  // Folder picker: the first queued line is the answer; "CANCEL" or an empty queue is a cancel.
  zenity: `#!/bin/sh
queue="$KORVANTH_TEST_ROOT/picks"
[ -s "$queue" ] || exit 1
answer=$(head -n 1 "$queue")
tail -n +2 "$queue" > "$queue.next" && mv "$queue.next" "$queue"
[ "$answer" = CANCEL ] && exit 1
printf '%s\n' "$answer"
`,
  "xdg-open": `#!/bin/sh
printf '%s\n' "$1" >> "$KORVANTH_TEST_ROOT/opened"
`,
  gh: `#!/bin/sh
printf '%s\n' "$*" >> "$KORVANTH_TEST_ROOT/gh-calls"
case "$1" in
  --version) echo "gh version 2.46.0 (2024-03-01)"; exit 0 ;;
  auth) echo "You are not logged into any GitHub hosts. To log in, run: gh auth login" >&2; exit 1 ;;
  *) echo "gh: not available in tests" >&2; exit 1 ;;
esac
`,
};

export function makeBackendHome(): BackendHome {
  mkdirSync(HOMES, { recursive: true });
  const root = mkdtempSync(join(HOMES, "home-"));
  const bin = join(root, "bin");
  mkdirSync(bin);
  for (const [name, script] of Object.entries(FAKE_TOOLS)) {
    writeFileSync(join(bin, name), script);
    chmodSync(join(bin, name), 0o755);
  }
  // The program takes PATH from a login shell at start: that shell puts the doubles first as well.
  writeFileSync(join(root, ".profile"), `PATH="${bin}:$PATH"\nexport PATH\n`);
  const codex = realCodexBinary();
  if (codex) symlinkSync(codex, join(bin, "codex"));
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: root,
    XDG_DATA_HOME: join(root, "data"),
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_RUNTIME_DIR: root,
    PATH: `${bin}:${process.env.PATH ?? "/usr/bin:/bin"}`,
    SHELL: "/bin/sh",
    // A display name lets the program show its file dialogs (the zenity double); --headless keeps it
    // from opening a window.
    DISPLAY: ":korvanth-test",
    WAYLAND_DISPLAY: "",
    KORVANTH_TEST_ROOT: root,
    // No carry-over of an earlier fixed address's storage: many programs start at once here.
    KORVANTH_OLD_PAGE_PORT: "0",
    GH_PROMPT_DISABLED: "1",
    GIT_AUTHOR_NAME: "Test",
    GIT_AUTHOR_EMAIL: "test@example.com",
    GIT_COMMITTER_NAME: "Test",
    GIT_COMMITTER_EMAIL: "test@example.com",
  };
  delete env.KORVANTH_PORT;
  delete env.CODEX_HOME;
  const lines = (file: string) => (existsSync(file) ? readFileSync(file, "utf8").split("\n").filter(Boolean) : []);
  return {
    root,
    env,
    bin,
    dataDir: join(root, "data", "com.korvanth"),
    answerFolderPicker: (path) => appendFileSync(join(root, "picks"), `${path ?? "CANCEL"}\n`),
    openedUrls: () => lines(join(root, "opened")),
    remove: () => rmSync(root, { recursive: true, force: true }),
  };
}

export interface Backend {
  origin: string;
  url: string; // the printed address, with the token in its fragment
  token: string;
  pid: number; // the program's process, whose children are the agents
  output: () => string;
  stop(): Promise<void>;
}

function waitForExit(child: ChildProcess, ms: number): Promise<boolean> {
  if (child.exitCode !== null || child.signalCode !== null) return Promise.resolve(true);
  return new Promise((done) => {
    const timer = setTimeout(() => done(false), ms);
    child.once("exit", () => {
      clearTimeout(timer);
      done(true);
    });
  });
}

// `port` null: the port the program chooses itself, new at every start.
export async function startBackend(home: BackendHome, port: number | null, extraArgs: string[] = []): Promise<Backend> {
  const portArgs = port === null ? [] : ["--port", String(port)];
  const child = spawn(KORVANTH_BIN, ["--headless", ...portArgs, ...extraArgs], {
    env: home.env,
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  child.stdout!.on("data", (chunk) => (output += chunk));
  child.stderr!.on("data", (chunk) => (output += chunk));
  const address = await new Promise<RegExpMatchArray>((done, fail) => {
    const timer = setTimeout(() => fail(new Error(`korvanth printed no address within 30 s:\n${output}`)), 30_000);
    const check = () => {
      const match = output.match(/http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]{64})/);
      if (match) {
        clearTimeout(timer);
        done(match);
      }
    };
    child.stdout!.on("data", check);
    child.once("exit", (code) => {
      clearTimeout(timer);
      fail(new Error(`korvanth exited with ${code}:\n${output}`));
    });
  });
  return {
    origin: `http://127.0.0.1:${address[1]}`,
    url: address[0],
    token: address[2],
    pid: child.pid ?? 0,
    output: () => output,
    async stop() {
      child.kill("SIGTERM");
      if (!(await waitForExit(child, 10_000))) {
        child.kill("SIGKILL");
        await waitForExit(child, 5_000);
      }
    },
  };
}

// Calls one command of a running backend as the page would; a refusal throws with its text.
export async function invokeBackend(backend: Backend, command: string, args: unknown = {}): Promise<any> {
  const response = await fetch(`${backend.origin}/invoke/${command}`, {
    method: "POST",
    headers: { Authorization: `Bearer ${backend.token}`, "Content-Type": "application/json" },
    body: JSON.stringify(args),
  });
  const text = await response.text();
  if (!response.ok) throw new Error(`${command}: ${text}`);
  return JSON.parse(text);
}

// What the program keeps for its page between starts, as the page reads it.
export async function keptForPage(backend: Backend): Promise<Record<string, string>> {
  return (await invokeBackend(backend, "page_storage_load")).values;
}

// Keeps `values` for the page (null removes a key), as the page would, before it loads.
export async function keepForPage(backend: Backend, values: Record<string, string | null>): Promise<void> {
  await invokeBackend(backend, "page_storage_save", { changes: values, carriedOver: null, writer: "test" });
}

// Runs `korvanth ARGS...` to its end with the given folders; answers its exit code and output.
export async function runKorvanth(home: BackendHome, args: string[]): Promise<{ code: number | null; output: string }> {
  const child = spawn(KORVANTH_BIN, args, { env: home.env, stdio: ["ignore", "pipe", "pipe"] });
  let output = "";
  child.stdout!.on("data", (chunk) => (output += chunk));
  child.stderr!.on("data", (chunk) => (output += chunk));
  if (!(await waitForExit(child, 20_000))) {
    child.kill("SIGKILL");
    throw new Error(`korvanth ${args.join(" ")} did not finish:\n${output}`);
  }
  return { code: child.exitCode, output };
}

// Waits until the page has loaded and its event socket is open.
export async function waitUntilLive(page: import("playwright-core").Page): Promise<void> {
  await page.locator('[data-connection="open"]').waitFor({ timeout: 20_000 });
}
