import { afterEach, describe, expect, it, vi } from "vitest";
import { createEventChannel } from "./eventChannel";

type Events = {
  changed: (id: string) => void;
  enabled: (id: string) => boolean;
};

afterEach(() => {
  vi.restoreAllMocks();
});

describe("an event channel", () => {
  it("tells every listener of a name, and a listener that throws stops neither the sender nor the others", () => {
    const channel = createEventChannel<Events>("test");
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    const heard: string[] = [];
    channel.on("changed", () => {
      throw new Error("broken listener");
    });
    channel.on("changed", (id) => heard.push(id));
    expect(() => channel.emit("changed", "w1")).not.toThrow();
    expect(heard).toEqual(["w1"]);
    expect(warn).toHaveBeenCalledOnce();
  });

  it("asks the newest listener, answers undefined while nobody listens, and forgets a listener that unsubscribed", () => {
    const channel = createEventChannel<Events>("test");
    expect(channel.listens("enabled")).toBe(false);
    expect(channel.ask("enabled", "w1")).toBeUndefined();
    const first = channel.on("enabled", () => false);
    const second = channel.on("enabled", (id) => id === "w1");
    expect(channel.listens("enabled")).toBe(true);
    expect(channel.ask("enabled", "w1")).toBe(true);
    second();
    expect(channel.ask("enabled", "w1")).toBe(false);
    first();
    expect(channel.listens("enabled")).toBe(false);
    expect(channel.ask("enabled", "w1")).toBeUndefined();
  });

  it("lets what a listener throws on an ask reach the one who asked", () => {
    const channel = createEventChannel<Events>("test");
    channel.on("enabled", () => {
      throw new Error("no answer");
    });
    expect(() => channel.ask("enabled", "w1")).toThrow("no answer");
  });
});
