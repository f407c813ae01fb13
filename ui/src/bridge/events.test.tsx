import { act, render } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { createEventHub, useBackendEvent, type Listen, type Subscribe } from "./events";

// A bridge stand-in whose listen requests are settled by the test.
function fakeBridge() {
  const requests: Array<{
    event: string;
    handler: (payload: unknown) => void;
    resolve: () => void;
    reject: (error: unknown) => void;
    removed: number;
  }> = [];
  const listen: Listen = (event, handler) =>
    new Promise((resolve, reject) => {
      const request = {
        event,
        handler,
        removed: 0,
        resolve: () => resolve(() => (request.removed += 1)),
        reject,
      };
      requests.push(request);
    });
  const active = () => requests.filter((r) => r.removed === 0);
  return { listen, requests, active };
}

const settle = () => act(async () => undefined);

describe("event bus", () => {
  it("shares one bridge listener between subscribers and removes it after the last one leaves", async () => {
    const bridge = fakeBridge();
    const subscribe = createEventHub<{ n: number }>("app-server-event", bridge.listen);
    const a = vi.fn();
    const b = vi.fn();
    const stopA = subscribe(a);
    const stopB = subscribe(b);
    expect(bridge.requests).toHaveLength(1);
    bridge.requests[0].resolve();
    await settle();

    bridge.requests[0].handler({ n: 1 });
    expect(a).toHaveBeenCalledWith({ n: 1 });
    expect(b).toHaveBeenCalledWith({ n: 1 });

    stopA();
    expect(bridge.requests[0].removed).toBe(0);
    stopB();
    stopB(); // a second call changes nothing
    expect(bridge.requests[0].removed).toBe(1);

    subscribe(a);
    expect(bridge.requests).toHaveLength(2); // a later subscribe starts a new listener
  });

  it("leaves no listener behind when the only subscriber leaves before the listen completes", async () => {
    const bridge = fakeBridge();
    const subscribe = createEventHub("terminal-output", bridge.listen);
    const stop = subscribe(vi.fn());
    stop();
    bridge.requests[0].resolve();
    await settle();
    expect(bridge.active()).toHaveLength(0);
  });

  it("keeps the listener when someone else subscribed while the request was pending", async () => {
    const bridge = fakeBridge();
    const subscribe = createEventHub("terminal-output", bridge.listen);
    subscribe(vi.fn())();
    const later = vi.fn();
    subscribe(later);
    expect(bridge.requests).toHaveLength(1);
    bridge.requests[0].resolve();
    await settle();
    expect(bridge.active()).toHaveLength(1);
    bridge.requests[0].handler("x");
    expect(later).toHaveBeenCalledWith("x");
  });

  it("reports a failed listen to the subscription that started it, and the next subscribe retries", async () => {
    const bridge = fakeBridge();
    const subscribe = createEventHub("dictation-event", bridge.listen);
    const firstError = vi.fn();
    const secondError = vi.fn();
    subscribe(vi.fn(), { onError: firstError });
    subscribe(vi.fn(), { onError: secondError });
    bridge.requests[0].reject("socket refused");
    await settle();
    expect(firstError).toHaveBeenCalledExactlyOnceWith("socket refused");
    expect(secondError).not.toHaveBeenCalled();
    subscribe(vi.fn());
    expect(bridge.requests).toHaveLength(2);
  });

  it("keeps delivering in subscription order when one subscriber throws", async () => {
    const bridge = fakeBridge();
    const subscribe = createEventHub("cloud-run-event", bridge.listen);
    const order: string[] = [];
    const consoleError = vi.spyOn(console, "error").mockImplementation(() => undefined);
    subscribe(() => order.push("first"));
    subscribe(() => {
      throw new Error("bad view");
    });
    subscribe(() => order.push("third"));
    bridge.requests[0].resolve();
    await settle();
    bridge.requests[0].handler({});
    expect(order).toEqual(["first", "third"]);
    expect(consoleError).toHaveBeenCalledWith("[events] cloud-run-event listener failed", expect.any(Error));
  });

  it("calls menu-event subscribers without a value", async () => {
    const bridge = fakeBridge();
    const subscribe = createEventHub<void>("updater-check", bridge.listen, true);
    const callback = vi.fn();
    subscribe(callback);
    bridge.requests[0].resolve();
    await settle();
    bridge.requests[0].handler(null);
    expect(callback).toHaveBeenCalledExactlyOnceWith();
  });
});

describe("useBackendEvent", () => {
  function Probe({ subscribe, onEvent, enabled }: { subscribe: Subscribe<string>; onEvent: (p: string) => void; enabled?: boolean }) {
    useBackendEvent(subscribe, onEvent, { enabled });
    return null;
  }

  it("holds one subscription across re-renders and always calls the newest handler", async () => {
    const bridge = fakeBridge();
    const subscribe = createEventHub<string>("open-settings", bridge.listen);
    const first = vi.fn();
    const second = vi.fn();
    const view = render(<Probe subscribe={subscribe} onEvent={first} />);
    bridge.requests[0].resolve();
    await settle();
    view.rerender(<Probe subscribe={subscribe} onEvent={second} />);
    bridge.requests[0].handler("git");
    expect(bridge.requests).toHaveLength(1);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith("git");
  });

  it("unsubscribes when disabled or unmounted", async () => {
    const bridge = fakeBridge();
    const subscribe = createEventHub<string>("open-settings", bridge.listen);
    const handler = vi.fn();
    const view = render(<Probe subscribe={subscribe} onEvent={handler} />);
    bridge.requests[0].resolve();
    await settle();
    view.rerender(<Probe subscribe={subscribe} onEvent={handler} enabled={false} />);
    expect(bridge.active()).toHaveLength(0);
    view.rerender(<Probe subscribe={subscribe} onEvent={handler} />);
    bridge.requests[1].resolve();
    await settle();
    view.unmount();
    expect(bridge.active()).toHaveLength(0);
  });
});
