import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeSocket } from "./fakeSocket";
import { createTransport, onEventsReopened, PROGRAM_GONE, type Transport, type TransportOptions } from "./transport";

const TOKEN = "f".repeat(64);
const ORIGIN = "http://127.0.0.1:47320";

function makeTransport(
  fetchImpl: typeof fetch,
  token: string | null | (() => string | null) = TOKEN,
  over: Partial<TransportOptions> = {},
): Transport {
  return createTransport({
    token: typeof token === "function" ? token : () => token,
    origin: ORIGIN,
    fetch: fetchImpl,
    openSocket: (url: string) => new FakeSocket(url),
    reconnectDelaysMs: [10, 20],
    isHidden: () => false,
    onVisibilityChange: () => () => undefined,
    ...over,
  });
}

// A few promise steps: what listen() and a failed socket's question take before their effect shows.
async function proofsDone() {
  for (let i = 0; i < 10; i += 1) await Promise.resolve();
}

const reply = (status: number, body: string) => vi.fn(async () => new Response(body, { status }));

describe("invoke", () => {
  it("posts the argument object with the bearer token", async () => {
    const fetchMock = reply(200, '{"ok":true}');
    await expect(makeTransport(fetchMock).invoke("update_app_settings", { settings: { theme: "dark" } })).resolves.toEqual({ ok: true });
    const [url, init] = fetchMock.mock.calls[0] as unknown as [string, RequestInit];
    expect(url).toBe(`${ORIGIN}/invoke/update_app_settings`);
    expect(init.method).toBe("POST");
    expect((init.headers as Record<string, string>).Authorization).toBe(`Bearer ${TOKEN}`);
    expect(init.body).toBe('{"settings":{"theme":"dark"}}');
  });

  it("sends no body for a command without arguments", async () => {
    const fetchMock = reply(200, "null");
    await expect(makeTransport(fetchMock).invoke("get_app_settings")).resolves.toBeNull();
    const init = (fetchMock.mock.calls[0] as unknown as [string, RequestInit])[1];
    expect(init.body).toBeUndefined();
  });

  it.each([
    { status: 400, body: "workspace not found", want: "workspace not found" },
    { status: 400, body: "line one\nline two", want: "line one\nline two" },
    { status: 401, body: "", want: "Korvanth restarted: open the new address it printed." },
    { status: 403, body: "forbidden", want: "The Korvanth backend refused the request." },
    { status: 500, body: "boom", want: "The Korvanth backend answered 500: boom" },
  ])("rejects a $status answer with text", async ({ status, body, want }) => {
    await expect(makeTransport(reply(status, body)).invoke("list_workspaces", {})).rejects.toBe(want);
  });

  it("takes only the names of the backend's commands", async () => {
    const fetchMock = reply(200, "null");
    // The build's type check fails here if `invoke` ever takes any text as a command name.
    // @ts-expect-error: not a command the backend serves
    await makeTransport(fetchMock).invoke("no_such_command");
    expect(fetchMock).toHaveBeenCalledOnce();
  });

  it("never reaches the network without a token", async () => {
    const fetchMock = reply(200, "null");
    await expect(makeTransport(fetchMock, null).invoke("get_app_settings")).rejects.toMatch(/without its access token/);
    expect(fetchMock).not.toHaveBeenCalled();
  });

  it("turns a network failure into text", async () => {
    const fetchMock = vi.fn(async () => {
      throw new TypeError("Failed to fetch");
    });
    await expect(makeTransport(fetchMock as unknown as typeof fetch).invoke("get_app_settings")).rejects.toBe(
      "The Korvanth backend cannot be reached: Failed to fetch",
    );
  });
});

describe("listen", () => {
  beforeEach(() => {
    FakeSocket.instances = [];
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it("shares one socket, routes frames by event name and closes with the last listener", async () => {
    const transport = makeTransport(reply(200, "null"));
    const settings = vi.fn();
    const terminal = vi.fn();
    const first = transport.listen("app-settings-changed", settings);
    const second = transport.listen("terminal-output", terminal);
    await proofsDone();
    expect(FakeSocket.instances).toHaveLength(1);
    expect(FakeSocket.last().url).toBe(`ws://127.0.0.1:47320/events?token=${TOKEN}`);
    FakeSocket.last().open();
    const [stopSettings, stopTerminal] = await Promise.all([first, second]);
    expect(transport.connectionState()).toBe("open");

    FakeSocket.last().emit("app-settings-changed", { theme: "dark" });
    FakeSocket.last().emit("terminal-output", { data: "x" });
    FakeSocket.last().emit("dictation-event", { type: "level" });
    expect(settings).toHaveBeenCalledExactlyOnceWith({ theme: "dark" });
    expect(terminal).toHaveBeenCalledExactlyOnceWith({ data: "x" });

    stopSettings();
    expect(FakeSocket.last().closed).toBe(false);
    stopTerminal();
    expect(FakeSocket.last().closed).toBe(true);
  });

  it("rejects when the socket cannot open and keeps nothing registered", async () => {
    vi.useFakeTimers();
    const transport = makeTransport(reply(200, "null"));
    const pending = transport.listen("app-server-event", vi.fn());
    await proofsDone();
    FakeSocket.last().drop();
    await expect(pending).rejects.toMatch(/Failed to connect/);
    await vi.advanceTimersByTimeAsync(100);
    expect(FakeSocket.instances).toHaveLength(1); // no reconnection for nobody
  });

  it("reconnects after the backend goes away, keeps delivering and says the socket reopened", async () => {
    vi.useFakeTimers();
    const transport = makeTransport(reply(200, "null"));
    const reopened = vi.fn();
    onEventsReopened(transport, reopened);
    const handler = vi.fn();
    const pending = transport.listen("app-server-event", handler);
    await proofsDone();
    FakeSocket.last().open();
    await pending;
    expect(reopened).not.toHaveBeenCalled(); // the first opening missed nothing
    FakeSocket.last().drop();
    expect(transport.connectionState()).toBe("closed");
    await vi.advanceTimersByTimeAsync(10);
    expect(FakeSocket.instances).toHaveLength(2);
    expect(reopened).not.toHaveBeenCalled();
    FakeSocket.last().open();
    expect(reopened).toHaveBeenCalledOnce();
    FakeSocket.last().emit("app-server-event", { n: 1 });
    expect(handler).toHaveBeenCalledExactlyOnceWith({ n: 1 });
  });

  it("reconnects at once with a new token and keeps the listeners", async () => {
    vi.useFakeTimers();
    let token = TOKEN;
    const transport = makeTransport(reply(200, "null"), () => token);
    const handler = vi.fn();
    const pending = transport.listen("deep-link://new-url", handler);
    await proofsDone();
    FakeSocket.last().open();
    await pending;
    FakeSocket.last().drop(); // the backend restarted
    token = "e".repeat(64);
    transport.reconnect();
    await proofsDone();
    expect(FakeSocket.instances).toHaveLength(2);
    expect(FakeSocket.last().url).toContain(`token=${token}`);
    FakeSocket.last().open();
    FakeSocket.last().emit("deep-link://new-url", ["korvanth://x"]);
    expect(handler).toHaveBeenCalledExactlyOnceWith(["korvanth://x"]);
    await vi.advanceTimersByTimeAsync(100);
    expect(FakeSocket.instances).toHaveLength(2); // the dropped socket's retry was cancelled
  });

  it("stops retrying once the backend refuses the token, until a new token arrives", async () => {
    vi.useFakeTimers();
    let token = TOKEN;
    let status = 200;
    const fetchMock = vi.fn(async () => new Response("null", { status }));
    const transport = makeTransport(fetchMock, () => token);
    const pending = transport.listen("app-server-event", vi.fn());
    await proofsDone();
    FakeSocket.last().open();
    await pending;
    status = 401; // the program restarted with another token
    FakeSocket.last().drop();
    await vi.advanceTimersByTimeAsync(10);
    expect(FakeSocket.instances).toHaveLength(2);
    FakeSocket.last().drop(); // the upgrade is refused
    await vi.advanceTimersByTimeAsync(0);
    expect(transport.connectionState()).toBe("refused");
    await vi.advanceTimersByTimeAsync(1000);
    expect(FakeSocket.instances).toHaveLength(2);

    token = "e".repeat(64);
    status = 200;
    transport.reconnect();
    await proofsDone();
    expect(FakeSocket.instances).toHaveLength(3);
    FakeSocket.last().open();
    expect(transport.connectionState()).toBe("open");
  });

  it("keeps retrying when the socket fails for any other reason", async () => {
    vi.useFakeTimers();
    const transport = makeTransport(reply(200, "null"));
    const pending = transport.listen("app-server-event", vi.fn());
    await proofsDone();
    FakeSocket.last().open();
    await pending;
    FakeSocket.last().drop();
    await vi.advanceTimersByTimeAsync(10);
    FakeSocket.last().drop();
    await vi.advanceTimersByTimeAsync(20);
    expect(FakeSocket.instances).toHaveLength(3);
    expect(transport.connectionState()).toBe("connecting");
  });

  it("refuses without a token and opens no socket", async () => {
    const transport = makeTransport(reply(200, "null"), null);
    await expect(transport.listen("app-server-event", vi.fn())).rejects.toMatch(/access token/);
    expect(FakeSocket.instances).toHaveLength(0);
  });
});

describe("a backend that goes away", () => {
  beforeEach(() => {
    FakeSocket.instances = [];
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  const unreachable = () =>
    vi.fn(async () => {
      throw new TypeError("Failed to fetch");
    }) as unknown as typeof fetch;

  it("says so while nothing answers at the page's address, keeps trying, and connects once it answers", async () => {
    vi.useFakeTimers();
    let answering = true;
    const fetchMock = vi.fn(async () => {
      if (!answering) throw new TypeError("Failed to fetch");
      return new Response("null");
    });
    const transport = makeTransport(fetchMock as unknown as typeof fetch);
    const pending = transport.listen("app-server-event", vi.fn());
    await proofsDone();
    FakeSocket.last().open();
    await pending;

    answering = false;
    FakeSocket.last().drop();
    await vi.advanceTimersByTimeAsync(10);
    FakeSocket.last().drop(); // nothing listens
    await vi.advanceTimersByTimeAsync(0);
    expect(transport.connectionState()).toBe("gone");
    await expect(transport.invoke("get_app_settings")).rejects.toMatch(/cannot be reached/);
    await vi.advanceTimersByTimeAsync(20);
    expect(transport.connectionState()).toBe("gone");
    expect(FakeSocket.instances).toHaveLength(3);

    answering = true; // a restart from the page keeps the address and the token
    FakeSocket.last().open();
    expect(transport.connectionState()).toBe("open");
    expect(PROGRAM_GONE).toMatch(/new address/);
  });

  it("tries the socket again at once when a command gets an answer, without waiting for its schedule", async () => {
    vi.useFakeTimers();
    let answering = false;
    const fetchMock = vi.fn(async () => {
      if (!answering) throw new TypeError("Failed to fetch");
      return new Response("null");
    });
    const transport = makeTransport(fetchMock as unknown as typeof fetch, TOKEN, { reconnectDelaysMs: [60_000] });
    const pending = transport.listen("app-server-event", vi.fn());
    await proofsDone();
    FakeSocket.last().open();
    await pending;
    FakeSocket.last().drop();
    await expect(transport.invoke("get_app_settings")).rejects.toMatch(/cannot be reached/);
    expect(transport.connectionState()).toBe("gone");
    expect(FakeSocket.instances).toHaveLength(1);

    answering = true;
    await transport.invoke("get_app_settings");
    expect(FakeSocket.instances).toHaveLength(2);
    FakeSocket.last().open();
    expect(transport.connectionState()).toBe("open");
  });

  it("waits at most a second between attempts while the page is shown, longer while hidden, and at once when shown again", async () => {
    vi.useFakeTimers();
    let hidden = false;
    let onVisible: () => void = () => undefined;
    const transport = makeTransport(unreachable(), TOKEN, {
      reconnectDelaysMs: undefined,
      hiddenReconnectDelayMs: 5000,
      isHidden: () => hidden,
      onVisibilityChange: (callback) => {
        onVisible = callback;
        return () => undefined;
      },
    });
    const pending = transport.listen("app-server-event", vi.fn());
    await proofsDone();
    FakeSocket.last().open();
    await pending;
    // Attempts after 250, 500 and 1000 ms, then every second.
    const attemptTimes: number[] = [];
    for (let elapsed = 0; elapsed <= 4000; elapsed += 50) {
      const before = FakeSocket.instances.length;
      FakeSocket.last().drop();
      await vi.advanceTimersByTimeAsync(50);
      if (FakeSocket.instances.length > before) attemptTimes.push(elapsed + 50);
    }
    const gaps = attemptTimes.slice(1).map((time, index) => time - attemptTimes[index]);
    expect(Math.max(...gaps)).toBeLessThanOrEqual(1000);
    expect(attemptTimes.length).toBeGreaterThanOrEqual(5);

    // Hidden: the attempt already planned goes ahead; the one after it waits the hidden delay.
    hidden = true;
    FakeSocket.last().drop();
    await vi.advanceTimersByTimeAsync(1000);
    FakeSocket.last().drop();
    const hiddenFrom = FakeSocket.instances.length;
    await vi.advanceTimersByTimeAsync(4000);
    expect(FakeSocket.instances).toHaveLength(hiddenFrom);
    hidden = false;
    onVisible();
    await proofsDone();
    expect(FakeSocket.instances).toHaveLength(hiddenFrom + 1);
  });
});
