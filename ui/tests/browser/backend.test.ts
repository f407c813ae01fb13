// The built page inside the real backend: commands and events through the loopback bridge, the
// token requirement, local storage across restarts, deep links and the link opener's allow-list.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from "vitest";
import type { Page, WebSocket as PageSocket } from "playwright-core";
import {
  freePort,
  hasBackend, peersPresent,
  KORVANTH_BIN,
  makeBackendHome,
  runKorvanth,
  startBackend,
  waitUntilLive,
  type Backend,
  type BackendHome,
} from "./support/backend";
import { launchChromium, watchConsole, type Browser } from "./support/chromium";
import { screenshot } from "./support/screenshots";
import { mkdirSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { join } from "node:path";

if (!hasBackend) {
  console.warn(`Skipping the backend browser suite: ${KORVANTH_BIN} does not exist (build it, or set KORVANTH_BIN).`);
}

// Frames the page's own event socket received, as {event, payload}.
function recordEventFrames(page: Page): Array<{ event: string; payload: unknown }> {
  const frames: Array<{ event: string; payload: unknown }> = [];
  page.on("websocket", (socket: PageSocket) => {
    socket.on("framereceived", ({ payload }) => {
      if (typeof payload === "string") frames.push(JSON.parse(payload));
    });
  });
  return frames;
}

describe.skipIf(!peersPresent(hasBackend, "The korvanth program"))("page inside the real backend", () => {
  let browser: Browser;
  let home: BackendHome;
  let backend: Backend;
  let port: number;

  const invokeFromTest = (command: string, args: unknown, headers: Record<string, string> = {}) =>
    fetch(`${backend.origin}/invoke/${command}`, {
      method: "POST",
      headers: { Authorization: `Bearer ${backend.token}`, "Content-Type": "application/json", ...headers },
      body: JSON.stringify(args),
    });

  beforeAll(async () => {
    browser = await launchChromium();
    home = makeBackendHome();
    port = await freePort();
    backend = await startBackend(home, port);
  });

  afterAll(async () => {
    await backend?.stop();
    await browser?.close();
    home?.remove();
  });

  let page: Page;
  beforeEach(async () => {
    page = await browser.context.newPage();
    return () => page.close();
  });

  it("loads, reads the settings through the bridge and receives one deep link per `korvanth --open-url`", async () => {
    const frames = recordEventFrames(page);
    const consoleLines = watchConsole(page);
    await page.goto(backend.url);
    await waitUntilLive(page);
    expect(page.url()).not.toContain(backend.token);

    const url = "korvanth://auth/callback?code=x";
    const run = await runKorvanth(home, ["--open-url", url]);
    expect(run.code, run.output).toBe(0);
    const deepLinks = () => frames.filter((frame) => frame.event === "deep-link://new-url");
    await expect.poll(deepLinks).toEqual([{ event: "deep-link://new-url", payload: [url] }]);
    await new Promise((done) => setTimeout(done, 300));
    expect(deepLinks()).toHaveLength(1);
    expect(consoleLines.join("\n")).not.toContain(backend.token);
  });

  it("without the token the same page can call nothing", async () => {
    await page.goto(`${backend.origin}/`);
    await expect.poll(() => page.getByRole("alert").textContent()).toContain("opened without its access token");
    const statuses = await page.evaluate(async () => {
      const call = await fetch("/invoke/get_app_settings", { method: "POST", body: "{}" });
      const wrong = await fetch("/invoke/get_app_settings", {
        method: "POST",
        headers: { Authorization: `Bearer ${"0".repeat(64)}` },
      });
      const opened = await new Promise<boolean>((done) => {
        const socket = new WebSocket(`ws://${location.host}/events?token=${"0".repeat(64)}`);
        socket.onopen = () => done(true);
        socket.onerror = () => done(false);
      });
      return { call: call.status, wrong: wrong.status, opened };
    });
    expect(statuses).toEqual({ call: 401, wrong: 401, opened: false });
  });

  it("refuses a foreign origin even with the token", async () => {
    const response = await invokeFromTest("get_app_settings", {}, { Origin: "http://evil.example" });
    expect(response.status).toBe(403);
  });

  it("refuses to open a file: URL", async () => {
    const response = await invokeFromTest("app_open_url", { url: "file:///etc/passwd" });
    expect(response.status).toBe(400);
    expect(await response.text()).toMatch(/not allowed/i);
  });

  it("keeps the page's local storage across a restart of the backend", async () => {
    await page.goto(backend.url);
    await waitUntilLive(page);
    await page.evaluate(() => localStorage.setItem("korvanth.sidebarWidth", "312"));
    await backend.stop();
    backend = await startBackend(home, port);
    // The restarted backend's address in the same tab: only the fragment (the new token) changes.
    await page.goto(backend.url);
    await waitUntilLive(page);
    expect(page.url()).toBe(`${backend.origin}/`);
    expect(await page.evaluate(() => localStorage.getItem("korvanth.sidebarWidth"))).toBe("312");
  });

  it("sends its kept token to no other program that takes the port while Korvanth is down, and reconnects once it is back", async () => {
    await page.goto(backend.url);
    await waitUntilLive(page);
    await backend.stop();
    // Another program takes the port at once and answers everything, the proof with a made-up signature.
    const received: string[] = [];
    const impostor = createServer((socket) => {
      socket.on("data", (chunk) => {
        const text = chunk.toString("latin1");
        received.push(text);
        const body = text.startsWith("GET /proof") ? "ab".repeat(32) : "null";
        socket.end(`HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: ${body.length}\r\n\r\n${body}`);
      });
      socket.on("error", () => undefined);
    });
    await new Promise<void>((done) => impostor.listen(port, "127.0.0.1", done));
    try {
      await page.locator('[data-connection="unproven"]').waitFor({ timeout: 20_000 });
      await page.getByText("could not prove it is Korvanth").waitFor();
      // Several of the page's attempts reach it (the back-off reaches 2 s), none with the token.
      await page.waitForTimeout(3_000);
      expect(received.some((text) => text.startsWith("GET /proof?nonce="))).toBe(true);
      expect(received.join("\n")).not.toContain(backend.token);
      await screenshot(page, "port-impostor.png");
    } finally {
      await new Promise((done) => impostor.close(done));
    }
    // Korvanth is back on its port with the kept token: the same tab connects again by itself.
    const token = backend.token;
    backend = await startBackend(home, port);
    expect(backend.token).toBe(token);
    await waitUntilLive(page);
    expect(await page.getByText("could not prove it is Korvanth").count()).toBe(0);
  });

  it("hands a deep link that started the program to its first page", async () => {
    await backend.stop();
    const url = "korvanth://github-app/callback?installation_id=7";
    backend = await startBackend(home, port, ["--open-url", url]);
    const frames = recordEventFrames(page);
    await page.goto(backend.url);
    await expect
      .poll(() => frames.filter((frame) => frame.event === "deep-link://new-url"))
      .toEqual([{ event: "deep-link://new-url", payload: [url] }]);
  });
});

describe.skipIf(!peersPresent(hasBackend, "The korvanth program"))("a damaged database at start", () => {
  it("is set aside byte for byte and the page names the copy once", async () => {
    const browser = await launchChromium();
    const home = makeBackendHome();
    let backend: Backend | undefined;
    try {
      const damaged = Buffer.from("this is not a database, only text that was left in its place\n".repeat(64));
      mkdirSync(home.dataDir, { recursive: true, mode: 0o700 });
      writeFileSync(join(home.dataDir, "korvanth.db"), damaged);
      backend = await startBackend(home, await freePort());
      const copies = readdirSync(home.dataDir).filter((name) => name.startsWith("korvanth.db.corrupt-"));
      expect(copies).toHaveLength(1);
      expect(readFileSync(join(home.dataDir, copies[0]))).toEqual(damaged);

      const page = await browser.context.newPage();
      await page.goto(backend.url);
      await waitUntilLive(page);
      await page.getByText(`The damaged file is kept unchanged as ${join(home.dataDir, copies[0])}.`).waitFor();
      // Said once: a reload does not repeat it.
      await page.reload();
      await waitUntilLive(page);
      await page.waitForTimeout(500);
      expect(await page.getByText("The damaged file is kept unchanged").count()).toBe(0);
    } finally {
      await backend?.stop();
      await browser.close();
      home.remove();
    }
  });
});
