// The page's end of the backend's loopback bridge: commands are POST /invoke/<command> with the
// bearer token, events arrive on one WebSocket at /events. Everything else in the page reaches the
// backend through the wrappers built on this.

import type { CommandName } from "./commands";
import { errorText } from "./errors";
import { resolveBridgeToken } from "./token";
import { openPageEventSocket, type EventSocket } from "./workerSocket";

export type EventHandler = (payload: unknown) => void;
export type Unlisten = () => void;

// "refused": the backend answers but refuses this page's token (it restarted with a new one); nothing is
// retried until a new token arrives (reconnect()).
export type ConnectionState = "idle" | "connecting" | "open" | "closed" | "refused";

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
}

const NO_TOKEN = "Not connected to the Korvanth backend: this page was opened without its access token.";
export const TOKEN_REFUSED = "Korvanth restarted: open the new address it printed.";

async function readBody(response: Response): Promise<string> {
  try {
    return await response.text();
  } catch (error) {
    return errorText(error);
  }
}

export function createTransport(options: TransportOptions): Transport {
  const reconnectDelays = options.reconnectDelaysMs ?? [250, 500, 1000, 2000, 5000];
  const handlers = new Map<string, Set<EventHandler>>();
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

  function listenerCount(): number {
    let count = 0;
    for (const set of handlers.values()) count += set.size;
    return count;
  }

  function dispatch(data: unknown) {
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
  }

  function scheduleReconnect() {
    if (reconnectTimer || listenerCount() === 0) return;
    const delay = reconnectDelays[Math.min(failedAttempts, reconnectDelays.length - 1)];
    failedAttempts += 1;
    reconnectTimer = setTimeout(() => {
      reconnectTimer = null;
      if (listenerCount() > 0) connect().catch(() => undefined);
    }, delay);
  }

  function closeSocket() {
    if (reconnectTimer) clearTimeout(reconnectTimer);
    reconnectTimer = null;
    const current = socket;
    socket = null;
    opened = null;
    failedAttempts = 0;
    if (current) current.close();
    setState("idle");
  }

  function connect(): Promise<void> {
    if (opened) return opened;
    const token = options.token();
    if (!token) return Promise.reject(NO_TOKEN);
    const url = `${options.origin.replace(/^http/, "ws")}/events?token=${encodeURIComponent(token)}`;
    setState("connecting");
    opened = new Promise<void>((resolve, reject) => {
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
      ws.onmessage = (message) => dispatch(message.data);
      ws.onclose = () => {
        if (socket !== ws) return; // closed on purpose
        socket = null;
        opened = null;
        setState("closed");
        if (isOpen) {
          scheduleReconnect();
          return;
        }
        reject("Failed to connect to the backend's events");
        // A socket that never opened may have been refused for its token: a browser does not say why, so
        // one plain request asks. A refused token is not retried; anything else is.
        void tokenRefused(token).then((refused) => {
          if (socket || opened) return;
          if (refused) setState("refused");
          else scheduleReconnect();
        });
      };
    });
    return opened;
  }

  async function tokenRefused(token: string): Promise<boolean> {
    try {
      const response = await options.fetch(`${options.origin}/invoke/app_version`, {
        method: "POST",
        headers: { Authorization: `Bearer ${token}` },
      });
      return response.status === 401;
    } catch {
      return false;
    }
  }

  return {
    async invoke<T>(command: CommandName, args?: Record<string, unknown>, invokeOptions?: InvokeOptions): Promise<T> {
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
        throw `The Korvanth backend cannot be reached: ${errorText(error)}`;
      }
      const body = await readBody(response);
      if (response.ok) return (body === "" ? null : JSON.parse(body)) as T;
      if (response.status === 400) throw body;
      if (response.status === 401) {
        if (!socket) setState("refused");
        throw TOKEN_REFUSED;
      }
      if (response.status === 403) throw "The Korvanth backend refused the request.";
      throw `The Korvanth backend answered ${response.status}${body ? `: ${body}` : ""}`;
    },

    async listen(event: string, handler: EventHandler): Promise<Unlisten> {
      // Wrapped so that the same function can be registered twice and removed once per listen.
      const entry: EventHandler = (payload) => handler(payload);
      let set = handlers.get(event);
      if (!set) handlers.set(event, (set = new Set()));
      set.add(entry);
      const remove = () => {
        const current = handlers.get(event);
        if (!current?.delete(entry)) return;
        if (current.size === 0) handlers.delete(event);
        if (listenerCount() === 0) closeSocket();
      };
      try {
        await connect();
      } catch (error) {
        remove();
        throw error;
      }
      return remove;
    },

    connectionState: () => state,

    reconnect() {
      // An attempt under way settles first; if it fails, the next one reads the new token.
      if (state === "refused") setState("idle");
      if (listenerCount() === 0 || state === "connecting") return;
      closeSocket();
      connect().catch(() => undefined);
    },

    onConnectionState(callback) {
      stateCallbacks.add(callback);
      return () => stateCallbacks.delete(callback);
    },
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

function pageBridgeToken(): string | null {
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
