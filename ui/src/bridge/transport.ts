// The page's end of the backend's loopback bridge: commands are POST /invoke/<command> with the
// bearer token, events arrive on one WebSocket at /events. Everything else in the page reaches the
// backend through the wrappers built on this.

import type { CommandName } from "./commands";
import { errorText } from "./errors";
import { resolveBridgeToken } from "./token";
import { openPageEventSocket, type EventSocket } from "./workerSocket";

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

// "refused": the backend answers but refuses this page's token (it restarted on the same fixed port with a new
// one); nothing is retried until a new token arrives (reconnect()). "gone": nothing answers at the page's address
// (Korvanth stopped; started again, it serves at a new address); the page keeps trying, for a restart from the
// page (which keeps the address and the token) or a fixed port.
export type ConnectionState = "idle" | "connecting" | "open" | "closed" | "refused" | "gone";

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
  origin: string; // "http://127.0.0.1:PORT"
  fetch: typeof fetch;
  // Opens the event socket at this address.
  openSocket: (url: string) => EventSocket;
  // Delays between reconnection attempts while listeners remain and the page is shown; the last one repeats.
  reconnectDelaysMs?: number[];
  // The delay between attempts while the page is hidden (none drawn, nobody waiting).
  hiddenReconnectDelayMs?: number;
  // Whether the page is hidden, and a way to hear when that changes (the document's, unless a test says otherwise).
  isHidden?: () => boolean;
  onVisibilityChange?: (callback: () => void) => Unlisten;
}

export const NO_TOKEN =
  "Not connected to the Korvanth backend: this page was opened without its access token. Open the address Korvanth " +
  "printed when it started (it ends with #token=…); korvanth --headless prints it in the terminal where it runs.";
export const TOKEN_REFUSED = "Korvanth restarted: open the new address it printed.";
export const PROGRAM_GONE =
  "Korvanth is not running at this address any more. When it starts again it prints a new address (it ends with " +
  "#token=…) in the terminal where it runs: open that one.";

async function readBody(response: Response): Promise<string> {
  try {
    return await response.text();
  } catch (error) {
    return errorText(error);
  }
}

// What a command call tells the event socket about the backend: it answered (the socket may try again at once),
// it refused the token, or nothing answered.
interface CallOutcome {
  answered(): void;
  refused(): void;
  unreachable(): void;
}

// One command: POST /invoke/<command> with the bearer token; the answer's JSON, or the backend's text as
// the error.
async function invokeCommand<T>(options: TransportOptions, outcome: CallOutcome, command: CommandName, args: Record<string, unknown> | undefined, invokeOptions: InvokeOptions | undefined): Promise<T> {
  const token = options.token();
  if (!token) throw NO_TOKEN;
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
    outcome.unreachable();
    throw `The Korvanth backend cannot be reached: ${errorText(error)}`;
  }
  if (response.status === 401) {
    outcome.refused();
    throw TOKEN_REFUSED;
  }
  outcome.answered();
  const body = await readBody(response);
  if (response.ok) return (body === "" ? null : JSON.parse(body)) as T;
  if (response.status === 400) throw body;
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

// The event socket: opened while handlers are registered, reconnected after it is lost (at once when a command
// call gets an answer again, else on a schedule that never waits more than a second while the page is shown),
// "refused" (not retried) when a socket that never opened was refused for its token, and "gone" while nothing
// answers at the page's address.
function eventConnection(options: TransportOptions, handlers: ReturnType<typeof eventHandlers>) {
  const reconnectDelays = options.reconnectDelaysMs ?? [250, 500, 1000];
  const hiddenDelay = options.hiddenReconnectDelayMs ?? 5000;
  const isHidden = options.isHidden ?? (() => typeof document !== "undefined" && document.visibilityState === "hidden");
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

  function retryNow() {
    if (reconnectTimer) clearTimeout(reconnectTimer);
    reconnectTimer = null;
    if (handlers.count() > 0) connect().catch(() => undefined);
  }

  function scheduleReconnect() {
    if (reconnectTimer || handlers.count() === 0) return;
    const shown = reconnectDelays[Math.min(failedAttempts, reconnectDelays.length - 1)];
    const delay = isHidden() ? Math.max(shown, hiddenDelay) : shown;
    failedAttempts += 1;
    reconnectTimer = setTimeout(retryNow, delay);
  }

  // A page shown again does not wait out a delay chosen while it was hidden.
  (options.onVisibilityChange ?? defaultVisibilityChange)(() => {
    if (reconnectTimer && !isHidden()) retryNow();
  });

  function close() {
    if (reconnectTimer) clearTimeout(reconnectTimer);
    reconnectTimer = null;
    const current = socket;
    socket = null;
    opened = null;
    failedAttempts = 0;
    current?.close();
    setState("idle");
  }

  function connect(): Promise<void> {
    if (opened) return opened;
    const token = options.token();
    if (!token) return Promise.reject(NO_TOKEN);
    if (state !== "gone") setState("connecting");
    const attempt = openSocket(token);
    opened = attempt;
    return attempt;
  }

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
        setState("open");
        resolve();
      };
      ws.onmessage = (message) => handlers.dispatch(message.data);
      ws.onclose = () => {
        if (socket !== ws) return; // closed on purpose
        socket = null;
        opened = null;
        if (isOpen) {
          setState("closed");
          scheduleReconnect();
          return;
        }
        reject("Failed to connect to the backend's events");
        // A socket that never opened may have been refused for its token, or nothing answers at all: a browser
        // does not say why, so one plain request asks. A refused token is not retried; anything else is.
        void askWhy(options, token).then((why) => {
          if (socket || opened) return;
          if (why === "refused") {
            setState("refused");
            return;
          }
          setState(why === "unreachable" ? "gone" : "closed");
          scheduleReconnect();
        });
      };
    });
  }

  return {
    connect,
    close,
    retryNow,
    state: () => state,
    setState,
    hasSocket: () => socket !== null,
    onState(callback: (state: ConnectionState) => void): Unlisten {
      stateCallbacks.add(callback);
      return () => stateCallbacks.delete(callback);
    },
  };
}

function defaultVisibilityChange(callback: () => void): Unlisten {
  if (typeof document === "undefined") return () => undefined;
  document.addEventListener("visibilitychange", callback);
  return () => document.removeEventListener("visibilitychange", callback);
}

// Why a socket did not open: the backend refused the token, nothing answered, or something else.
async function askWhy(options: TransportOptions, token: string): Promise<"refused" | "unreachable" | "other"> {
  try {
    const response = await options.fetch(`${options.origin}/invoke/app_version`, {
      method: "POST",
      headers: { Authorization: `Bearer ${token}` },
    });
    return response.status === 401 ? "refused" : "other";
  } catch {
    return "unreachable";
  }
}

export function createTransport(options: TransportOptions): Transport {
  const handlers = eventHandlers();
  const connection = eventConnection(options, handlers);
  const outcome: CallOutcome = {
    // The backend answers again: a lost event socket need not wait for its next attempt.
    answered() {
      if (!connection.hasSocket() && handlers.count() > 0 && connection.state() !== "connecting") connection.retryNow();
    },
    refused() {
      if (!connection.hasSocket()) connection.setState("refused");
    },
    unreachable() {
      if (!connection.hasSocket() && connection.state() !== "idle") connection.setState("gone");
    },
  };
  return {
    invoke: <T>(command: CommandName, args?: Record<string, unknown>, invokeOptions?: InvokeOptions) =>
      invokeCommand<T>(options, outcome, command, args, invokeOptions),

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
