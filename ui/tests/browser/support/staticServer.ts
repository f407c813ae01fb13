// A small stand-in for the backend's bridge: serves the built page with the backend's security
// headers, answers commands from a table and pushes events over the /events socket. It checks the
// token as the backend does, so a page that forgets it fails here too.
import { randomBytes } from "node:crypto";
import { existsSync, readFileSync } from "node:fs";
import { createServer, type IncomingMessage, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";
import { fileURLToPath } from "node:url";
import { WebSocketServer, type WebSocket } from "ws";

export const DIST = fileURLToPath(new URL("../../../dist", import.meta.url));

const CONTENT_TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".mp3": "audio/mpeg",
};

export type CommandHandler = (args: Record<string, unknown>) => unknown;

// A handler that throws a string answers 400 with that text, like a failing backend command.
export interface Call {
  command: string;
  args: Record<string, unknown> | undefined;
}

export interface StaticServer {
  origin: string;
  token: string;
  calls: Call[];
  emit(event: string, payload: unknown): void;
  socketCount(): number;
  // Closes every event socket; while `refuse` is set, new ones are refused as well.
  dropSockets(refuse: boolean): void;
  acceptSockets(): void;
  close(): Promise<void>;
}

function csp(port: number): string {
  return [
    "default-src 'self'",
    "script-src 'self'",
    "style-src 'self' 'unsafe-inline'",
    "img-src 'self' data: blob:",
    "font-src 'self' data:",
    `connect-src 'self' ws://127.0.0.1:${port} ws://localhost:${port}`,
  ].join("; ");
}

async function readBody(request: IncomingMessage): Promise<string> {
  const chunks: Buffer[] = [];
  for await (const chunk of request) chunks.push(chunk as Buffer);
  return Buffer.concat(chunks).toString("utf8");
}

export async function startStaticServer(commands: Record<string, CommandHandler>): Promise<StaticServer> {
  if (!existsSync(join(DIST, "index.html"))) {
    throw new Error(`${DIST} has no built page: run \`npm run build\` first`);
  }
  const token = randomBytes(32).toString("hex");
  const calls: Call[] = [];
  let port = 0;

  const server: Server = createServer(async (request, response) => {
    response.setHeader("Content-Security-Policy", csp(port));
    const url = new URL(request.url ?? "/", "http://127.0.0.1");
    if (url.pathname.startsWith("/invoke/")) {
      if (request.method !== "POST") return void response.writeHead(405).end();
      if (request.headers.authorization !== `Bearer ${token}`) return void response.writeHead(401).end();
      const command = decodeURIComponent(url.pathname.slice("/invoke/".length));
      const body = await readBody(request);
      const args = body === "" ? undefined : (JSON.parse(body) as Record<string, unknown>);
      calls.push({ command, args });
      const handler = commands[command];
      if (!handler) {
        response.writeHead(400, { "Content-Type": "text/plain; charset=utf-8" }).end(`unknown command ${command}`);
        return;
      }
      try {
        const result = await handler(args ?? {});
        response.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(result ?? null));
      } catch (error) {
        response.writeHead(400, { "Content-Type": "text/plain; charset=utf-8" }).end(String(error));
      }
      return;
    }
    const relative = url.pathname === "/" ? "index.html" : normalize(url.pathname).replace(/^\/+/, "");
    const file = join(DIST, relative);
    if (!file.startsWith(DIST) || !existsSync(file)) return void response.writeHead(404).end();
    response.writeHead(200, { "Content-Type": CONTENT_TYPES[extname(file)] ?? "application/octet-stream" });
    response.end(readFileSync(file));
  });

  const sockets = new WebSocketServer({ noServer: true });
  const clients = new Set<WebSocket>();
  let refused = false;
  server.on("upgrade", (request, socket, head) => {
    const url = new URL(request.url ?? "/", "http://127.0.0.1");
    if (refused || url.pathname !== "/events" || url.searchParams.get("token") !== token) {
      socket.end("HTTP/1.1 401 Unauthorized\r\n\r\n");
      return;
    }
    sockets.handleUpgrade(request, socket, head, (ws) => {
      clients.add(ws);
      ws.on("close", () => clients.delete(ws));
    });
  });

  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  port = (server.address() as AddressInfo).port;

  return {
    origin: `http://127.0.0.1:${port}`,
    token,
    calls,
    emit(event, payload) {
      const frame = JSON.stringify({ event, payload });
      for (const client of clients) client.send(frame);
    },
    socketCount: () => clients.size,
    dropSockets(refuse) {
      refused = refuse;
      for (const client of clients) client.terminate();
    },
    acceptSockets() {
      refused = false;
    },
    async close() {
      for (const client of clients) client.terminate();
      sockets.close();
      server.closeAllConnections();
      await new Promise<void>((resolve) => server.close(() => resolve()));
    },
  };
}
