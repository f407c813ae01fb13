// The page's end of the backend's loopback bridge: commands are POST /invoke/<command> with the
// bearer token, events arrive on one WebSocket at /events. Everything else in the page reaches the
// backend through the wrappers built on this.

import type { CommandName } from "./commands";
import { errorText } from "./errors";
import { proveServer, SERVER_UNPROVEN, type ProofOutcome } from "./serverProof";
import { resolveBridgeToken } from "./token";
import { openPageEventSocket, type EventSocket } from "./workerSocket";

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

// "refused": the backend answers but refuses this page's token (it restarted with a new one); nothing is
// retried until a new token arrives (reconnect()). "unproven": the program on the port could not prove that it
// holds the token (another program took the port); the token was not sent, and the page keeps trying.
export type ConnectionState = "idle" | "connecting" | "open" | "closed" | "refused" | "unproven";

export interface InvokeOptions {
  // The request outlives the page (the last save when the page closes).
  keepalive?: boolean;
}

export interface Transport {
  invoke<T = unknown>(command: CommandName, args?: Record<string, unknown>, invokeOptions?: InvokeOptions): Promise<T>;
  // Resolves once the event socket is open and the handler registered; rejects when the socket
  // cannot be opened. The answer removes the handler.
  listen(event: string, handler: EventHandler): Promise<Unlisten>;
  connectionState(): ConnectionState;
  // Opens the event socket again at once (for a new token); listeners stay registered.
  reconnect(): void;
  onConnectionState(callback: (state: ConnectionState) => void): Unlisten;
}

export interface TransportOptions {
  token: () => string | null;
  origin: string; // "http://127.0.0.1:47320"
  fetch: typeof fetch;
  // Opens the event socket at this address.
  openSocket: (url: string) => EventSocket;
  // Delays between reconnection attempts while listeners remain; the last one repeats.
  reconnectDelaysMs?: number[];
  // Whether the server holds `token` (proveServer unless a test says otherwise).
  prove?: (token: string) => Promise<ProofOutcome>;
}

const NO_TOKEN = "Not connected to the Korvanth backend: this page was opened without its access token.";
const UNREACHABLE = "The Korvanth backend cannot be reached.";
export { SERVER_UNPROVEN };
export const TOKEN_REFUSED = "Korvanth restarted: open the new address it printed.";

async function readBody(response: Response): Promise<string> {
  try {
    return await response.text();
  } catch (error) {
    return errorText(error);
  }
}

// The server's proofs that it holds the token. The token goes into a request or a socket only once the server on
// the port has proven it holds it. A proof stands while the event socket opened after it stays open (the same
// server is still there); without an open socket every request is preceded by a proof of its own, and requests
// made at the same time share one.
function serverProofs(options: TransportOptions) {
  const prove = options.prove ?? ((token: string) => proveServer(options.origin, token, options.fetch));
  let current: { token: string; outcome: Promise<ProofOutcome>; settled: boolean } | null = null;
  let standing = false;
  return {
    // Resolves once the server has proven it holds `token`; rejects with the text to show when it has not.
    async ensure(token: string): Promise<void> {
      if (!current || current.token !== token || (current.settled && !standing)) {
        const attempt = { token, outcome: prove(token), settled: false };
        current = attempt;
        standing = false;
        const settle = () => {
          attempt.settled = true;
        };
        attempt.outcome.then(settle, settle);
      }
      const attempt = current;
      const outcome = await attempt.outcome;
      if (outcome === "proven") return;
      if (current === attempt) current = null;
      throw outcome === "unreachable" ? UNREACHABLE : SERVER_UNPROVEN;
    },
    // The event socket opened after the proof: it stands for the proof while it is open.
    stand() {
      standing = true;
    },
    // The socket is gone: whatever answers next proves itself again.
    forget() {
      standing = false;
      current = null;
    },
  };
}

type Proofs = ReturnType<typeof serverProofs>;

// One command: POST /invoke/<command> with the bearer token; the answer's JSON, or the backend's text as
// the error. `refused` is told when the backend refuses the token.
async function invokeCommand<T>(options: TransportOptions, proofs: Proofs, command: CommandName, args: Record<string, unknown> | undefined, invokeOptions: InvokeOptions | undefined, refused: () => void): Promise<T> {
  const token = options.token();
  if (!token) throw NO_TOKEN;
  await proofs.ensure(token);
  const init: RequestInit = {
    method: "POST",
    headers:
      args === undefined
        ? { Authorization: `Bearer ${token}` }
        : { Authorization: `Bearer ${token}`, "Content-Type": "application/json" },
  };
  if (args !== undefined) init.body = JSON.stringify(args);
  if (invokeOptions?.keepalive) init.keepalive = true;
  let response: Response;
  try {
    response = await options.fetch(`${options.origin}/invoke/${encodeURIComponent(command)}`, init);
  } catch (error) {
    proofs.forget();
    throw `The Korvanth backend cannot be reached: ${errorText(error)}`;
  }
  const body = await readBody(response);
  if (response.ok) return (body === "" ? null : JSON.parse(body)) as T;
  if (response.status === 400) throw body;
  if (response.status === 401) {
    refused();
    throw TOKEN_REFUSED;
  }
  if (response.status === 403) throw "The Korvanth backend refused the request.";
  throw `The Korvanth backend answered ${response.status}${body ? `: ${body}` : ""}`;
}

// The handlers of each event, by name.
function eventHandlers() {
  const handlers = new Map<string, Set<EventHandler>>();
  return {
    count(): number {
      let count = 0;
      for (const set of handlers.values()) count += set.size;
      return count;
    },
    add(event: string, entry: EventHandler) {
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(entry);
    },
    // Answers whether the handler was registered.
    remove(event: string, entry: EventHandler): boolean {
      const current = handlers.get(event);
      if (!current?.delete(entry)) return false;
      if (current.size === 0) handlers.delete(event);
      return true;
    },
    // One frame of the socket: {event, payload} as JSON.
    dispatch(data: unknown) {
      if (typeof data !== "string") return;
      let frame: { event?: unknown; payload?: unknown };
      try {
        frame = JSON.parse(data);
      } catch {
        console.error("[events] unreadable event frame");
        return;
      }
      if (!frame || typeof frame.event !== "string") return;
      const set = handlers.get(frame.event);
      if (!set) return;
      for (const handler of [...set]) handler(frame.payload ?? null);
    },
  };
}

// The event socket: opened while handlers are registered, reconnected with back-off after it is lost, and
// "refused" (not retried) when a socket that never opened was refused for its token.
function eventConnection(options: TransportOptions, proofs: Proofs, handlers: ReturnType<typeof eventHandlers>) {
  const reconnectDelays = options.reconnectDelaysMs ?? [250, 500, 1000, 2000, 5000];
  const stateCallbacks = new Set<(state: ConnectionState) => void>();
  let state: ConnectionState = "idle";
  let socket: EventSocket | null = null;
  let opened: Promise<void> | null = null;
  let reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  let failedAttempts = 0;

  function setState(next: ConnectionState) {
    if (state === next) return;
    state = next;
    for (const callback of [...stateCallbacks]) callback(next);
  }

  function scheduleReconnect() {
    if (reconnectTimer || handlers.count() === 0) return;
    const delay = reconnectDelays[Math.min(failedAttempts, reconnectDelays.length - 1)];
    failedAttempts += 1;
    reconnectTimer = setTimeout(() => {
      reconnectTimer = null;
      if (handlers.count() > 0) connect().catch(() => undefined);
    }, delay);
  }

  function close() {
    if (reconnectTimer) clearTimeout(reconnectTimer);
    reconnectTimer = null;
    const current = socket;
    socket = null;
    opened = null;
    failedAttempts = 0;
    if (current) {
      proofs.forget();
      current.close();
    }
    setState("idle");
  }

  function connect(): Promise<void> {
    if (opened) return opened;
    const token = options.token();
    if (!token) return Promise.reject(NO_TOKEN);
    setState("connecting");
    const attempt: Promise<void> = proofs.ensure(token).then(
      () => (opened === attempt ? openSocket(token) : Promise.reject("The connection to the backend's events was closed")),
      (error: unknown) => {
        if (opened === attempt) {
          opened = null;
          setState(error === SERVER_UNPROVEN ? "unproven" : "closed");
          scheduleReconnect();
        }
        throw error;
      },
    );
    opened = attempt;
    return attempt;
  }

  // The socket itself, once the server has proven that it holds the token.
  function openSocket(token: string): Promise<void> {
    const url = `${options.origin.replace(/^http/, "ws")}/events?token=${encodeURIComponent(token)}`;
    return new Promise<void>((resolve, reject) => {
      let ws: EventSocket;
      try {
        ws = options.openSocket(url);
      } catch (error) {
        opened = null;
        setState("closed");
        reject(`Failed to connect to the backend's events: ${errorText(error)}`);
        return;
      }
      socket = ws;
      let isOpen = false;
      ws.onopen = () => {
        isOpen = true;
        failedAttempts = 0;
        proofs.stand();
        setState("open");
        resolve();
      };
      ws.onmessage = (message) => handlers.dispatch(message.data);
      ws.onclose = () => {
        if (socket !== ws) return; // closed on purpose
        socket = null;
        opened = null;
        proofs.forget();
        setState("closed");
        if (isOpen) {
          scheduleReconnect();
          return;
        }
        reject("Failed to connect to the backend's events");
        // A socket that never opened may have been refused for its token: a browser does not say why, so
        // one plain request asks. A refused token is not retried; anything else is.
        void tokenRefused(options, proofs, token).then((refused) => {
          if (socket || opened) return;
          if (refused) setState("refused");
          else scheduleReconnect();
        });
      };
    });
  }

  return {
    connect,
    close,
    state: () => state,
    setState,
    hasSocket: () => socket !== null,
    onState(callback: (state: ConnectionState) => void): Unlisten {
      stateCallbacks.add(callback);
      return () => stateCallbacks.delete(callback);
    },
  };
}

async function tokenRefused(options: TransportOptions, proofs: Proofs, token: string): Promise<boolean> {
  try {
    await proofs.ensure(token);
    const response = await options.fetch(`${options.origin}/invoke/app_version`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}` },
    });
    return response.status === 401;
  } catch {
    return false;
  }
}

export function createTransport(options: TransportOptions): Transport {
  const handlers = eventHandlers();
  const proofs = serverProofs(options);
  const connection = eventConnection(options, proofs, handlers);
  return {
    invoke: <T>(command: CommandName, args?: Record<string, unknown>, invokeOptions?: InvokeOptions) =>
      invokeCommand<T>(options, proofs, command, args, invokeOptions, () => {
        if (!connection.hasSocket()) connection.setState("refused");
      }),

    async listen(event: string, handler: EventHandler): Promise<Unlisten> {
      // Wrapped so that the same function can be registered twice and removed once per listen.
      const entry: EventHandler = (payload) => handler(payload);
      handlers.add(event, entry);
      const remove = () => {
        if (!handlers.remove(event, entry)) return;
        if (handlers.count() === 0) connection.close();
      };
      try {
        await connection.connect();
      } catch (error) {
        remove();
        throw error;
      }
      return remove;
    },

    connectionState: connection.state,

    reconnect() {
      // An attempt under way settles first; if it fails, the next one reads the new token.
      if (connection.state() === "refused") connection.setState("idle");
      if (handlers.count() === 0 || connection.state() === "connecting") return;
      connection.close();
      connection.connect().catch(() => undefined);
    },

    onConnectionState: connection.onState,
  };
}

// Calls `callback` each time the event socket opens again after it was lost: what was sent meanwhile was missed.
export function onEventsReopened(transport: Transport, callback: () => void): Unlisten {
  let wasOpen = transport.connectionState() === "open";
  let lost = false;
  return transport.onConnectionState((state) => {
    if (state === "open") {
      if (lost) {
        lost = false;
        callback();
      }
      wasOpen = true;
    } else if (state === "closed" && wasOpen) lost = true;
  });
}

let defaultTransport: Transport | null = null;
let pageToken: string | null = null;
let pageTokenRead = false;

export function pageBridgeToken(): string | null {
  if (!pageTokenRead) {
    pageTokenRead = true;
    pageToken = resolveBridgeToken();
  }
  return pageToken;
}

// Reads the token (and clears it from the address bar) before anything else runs.
export function initBridge(): void {
  pageBridgeToken();
}

// The page's one transport, talking to the origin the page was served from. Opening the address of a
// restarted backend in the same tab changes only the fragment: its new token is taken up without a reload.
export function bridge(): Transport {
  if (!defaultTransport) {
    const transport = createTransport({
      token: pageBridgeToken,
      origin: window.location.origin,
      fetch: (...args) => window.fetch(...args),
      openSocket: openPageEventSocket,
    });
    window.addEventListener("hashchange", () => {
      const previous = pageBridgeToken();
      pageToken = resolveBridgeToken();
      if (pageToken !== previous) transport.reconnect();
    });
    defaultTransport = transport;
  }
  return defaultTransport;
}

export function invoke<T = unknown>(command: CommandName, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T> {
  return bridge().invoke<T>(command, args, options);
}
