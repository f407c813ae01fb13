// The dictation settings against the real `korvanth --headless`, its speech-model catalogue pointed at a
// loopback stub: a model downloads from the settings with its progress shown and its digest checked, a
// file whose digest does not match is refused, and a ready model can be removed after a confirmation.
import { createHash, randomBytes } from "node:crypto";
import { existsSync, statSync } from "node:fs";
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Page } from "playwright-core";
import { hasBackend, peersPresent } from "./support/backend";
import { realCodexBinary } from "./support/codex";
import { startRealWorkbench, type RealWorkbench } from "./support/realWorkbench";
import { screenshot } from "./support/screenshots";

const runnable = peersPresent(hasBackend, "The korvanth program") && peersPresent(realCodexBinary() !== null, "The Codex CLI");

// The model host: the catalogue, and the model files sent in pieces with pauses so that progress shows.
async function startModelStub(files: Record<string, Buffer>, catalogue: (origin: string) => unknown) {
  const server: Server = createServer(async (request, response) => {
    const origin = `http://127.0.0.1:${(server.address() as AddressInfo).port}`;
    if (request.url === "/catalogue.json") return void response.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(catalogue(origin)));
    const file = files[request.url?.slice(1) ?? ""];
    if (!file) return void response.writeHead(404).end();
    response.writeHead(200, { "Content-Length": file.length, "Content-Type": "application/octet-stream" });
    for (let at = 0; at < file.length && !response.destroyed; at += 256 * 1024) {
      response.write(file.subarray(at, at + 256 * 1024));
      await new Promise((done) => setTimeout(done, 150));
    }
    response.end();
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return { url: `http://127.0.0.1:${(server.address() as AddressInfo).port}/catalogue.json`, close: () => new Promise((done) => server.close(done)) };
}

describe.skipIf(!runnable)("dictation settings against the real backend", () => {
  const model = randomBytes(3 * 1024 * 1024);
  const digest = createHash("sha256").update(model).digest("hex");
  let stub: Awaited<ReturnType<typeof startModelStub>>;
  let bench: RealWorkbench;
  let page: Page;
  const modelFile = (id: string) => join(bench.home.dataDir, "models", "whisper", `ggml-${id}.bin`);
  const status = () => page.getByRole("status", { name: "Model status" }).textContent();

  beforeAll(async () => {
    stub = await startModelStub({ "base.bin": model, "tiny.bin": model }, (origin) => [
      { id: "base", url: `${origin}/base.bin`, sha256: digest },
      { id: "tiny", url: `${origin}/tiny.bin`, sha256: "0".repeat(64) },
    ]);
    bench = await startRealWorkbench(undefined, { KORVANTH_DICTATION_CATALOGUE_URL: stub.url });
    page = bench.page;
    await page.keyboard.press("Control+Comma");
    await page.getByRole("navigation", { name: "Settings sections" }).getByRole("button", { name: "Dictation" }).click();
  });

  afterAll(async () => {
    await bench?.close();
    await stub?.close();
  });

  it("downloads the model with its progress shown; the digest is checked and the file kept", async () => {
    await page.getByRole("switch", { name: "Enable dictation" }).click();
    await expect.poll(async () => (await bench.invoke("get_app_settings")).dictationEnabled).toBe(true);
    await expect.poll(status).toBe("Not downloaded");
    await page.getByRole("button", { name: "Download" }).click();
    await page.getByRole("progressbar", { name: "Download progress" }).waitFor();
    await expect.poll(status).toMatch(/Downloading… \d+% \(.* of 3\.1 MB\)/);
    await screenshot(page, "dictation-settings.png");
    await expect.poll(status, { timeout: 30_000 }).toBe("Ready");
    expect(statSync(modelFile("base")).size).toBe(model.length);
  });

  it("refuses a file whose digest does not match and keeps nothing of it", async () => {
    await page.getByRole("combobox", { name: "Speech model" }).click();
    await page.getByRole("option", { name: /Tiny/ }).click();
    await expect.poll(status).toBe("Not downloaded");
    await page.getByRole("button", { name: "Download" }).click();
    await expect.poll(status, { timeout: 30_000 }).toMatch(/^Download failed: /);
    expect(existsSync(modelFile("tiny"))).toBe(false);
    expect(existsSync(`${modelFile("tiny")}.partial`)).toBe(false);
  });

  it("removes a ready model after asking", async () => {
    await page.getByRole("combobox", { name: "Speech model" }).click();
    await page.getByRole("option", { name: /Base/ }).click();
    await expect.poll(status).toBe("Ready");
    await page.getByRole("button", { name: "Remove" }).click();
    await page.getByRole("alertdialog").getByRole("button", { name: "Remove" }).click();
    await expect.poll(status).toBe("Not downloaded");
    expect(existsSync(modelFile("base"))).toBe(false);
  });
});
