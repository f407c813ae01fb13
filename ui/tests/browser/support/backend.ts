// Starts the real `korvanth --headless` on a free loopback port with its own data, config and
// runtime folders, and reads the page address (with its token) from its output.
import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const UI_DIR = fileURLToPath(new URL("../../..", import.meta.url));
export const KORVANTH_BIN = resolve(UI_DIR, process.env.KORVANTH_BIN ?? "../build/debug/korvanth");
export const hasBackend = existsSync(KORVANTH_BIN);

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

// The folders one "user" of the backend keeps between starts.
export interface BackendHome {
  root: string;
  env: NodeJS.ProcessEnv;
  remove(): void;
}

export function makeBackendHome(): BackendHome {
  const root = mkdtempSync(join(tmpdir(), "korvanth-backend-"));
  const env: NodeJS.ProcessEnv = {
    ...process.env,
    HOME: root,
    XDG_DATA_HOME: join(root, "data"),
    XDG_CONFIG_HOME: join(root, "config"),
    XDG_RUNTIME_DIR: root,
    DISPLAY: "",
    WAYLAND_DISPLAY: "",
  };
  delete env.KORVANTH_PORT;
  return { root, env, remove: () => rmSync(root, { recursive: true, force: true }) };
}

export interface Backend {
  origin: string;
  url: string; // the printed address, with the token in its fragment
  token: string;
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

export async function startBackend(home: BackendHome, port: number, extraArgs: string[] = []): Promise<Backend> {
  const child = spawn(KORVANTH_BIN, ["--headless", "--port", String(port), ...extraArgs], {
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
