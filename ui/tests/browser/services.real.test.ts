// The page-wide services on the real `korvanth --headless`: with Cloud off the Cloud page says so and the
// cloud-run service hears nothing; feedback goes from the backend to the feedback endpoint (loopback stub)
// without a gh sign-in; the update check without a feed answers "no update"; the About window shows the
// version and nothing else.
import { createServer, type Server } from "node:http";
import type { AddressInfo } from "node:net";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import { screenshot } from "./support/screenshots";
import { hasBackend } from "./support/backend";
import { realCodexBinary } from "./support/codex";
import { consoleErrors } from "./support/routed";
import { startRealWorkbench, type RealWorkbench } from "./support/realWorkbench";

const runnable = hasBackend && realCodexBinary() !== null;
if (!runnable) console.warn("Skipping the services suite: the backend or the Codex CLI is missing.");


// A loopback stub that records every request with its body.
async function recordingServer(): Promise<{ url: string; requests: Array<{ method: string; url: string; body: string }>; close(): Promise<void> }> {
  const requests: Array<{ method: string; url: string; body: string }> = [];
  const server: Server = createServer((request, response) => {
    let body = "";
    request.on("data", (chunk) => (body += chunk));
    request.on("end", () => {
      requests.push({ method: request.method ?? "", url: request.url ?? "", body });
      response.writeHead(200, { "Content-Type": "application/json" }).end("{}");
    });
  });
  await new Promise<void>((resolve) => server.listen(0, "127.0.0.1", resolve));
  const { port } = server.address() as AddressInfo;
  return { url: `http://127.0.0.1:${port}`, requests, close: () => new Promise((resolve) => server.close(() => resolve())) };
}

describe.skipIf(!runnable)("page services against the real backend", () => {
  let bench: RealWorkbench;
  let feedback: Awaited<ReturnType<typeof recordingServer>>;
  let cloudService: Awaited<ReturnType<typeof recordingServer>>;
  beforeAll(async () => {
    feedback = await recordingServer();
    cloudService = await recordingServer();
    bench = await startRealWorkbench(undefined, {
      KORVANTH_FEEDBACK_URL: `${feedback.url}/feedback`,
      KORVANTH_CLOUD_RUN_URL: cloudService.url,
      KORVANTH_UPDATE_ENDPOINT: "",
    });
  });
  afterAll(async () => {
    await bench?.close();
    await feedback?.close();
    await cloudService?.close();
  });

  it("says Cloud is off and asks the cloud-run service nothing", async () => {
    const { page } = bench;
    await page.getByRole("button", { name: "Cloud", exact: true }).click();
    await expect.poll(() => page.getByRole("region", { name: "Cloud" }).innerText()).toContain("Cloud runs are off.");
    await page.waitForTimeout(500);
    expect(cloudService.requests).toEqual([]);
    expect(await bench.invoke("start_cloud_run", { payload: { taskId: "x" } }).then(
      () => "answered",
      (error: unknown) => String(error),
    )).toContain("Cloud beta feature is disabled.");
    expect(cloudService.requests).toEqual([]);
  });

  it("answers the update check without a feed as no update", async () => {
    expect(await bench.invoke("app_check_update")).toBeNull();
  });

  it("sends feedback from the backend to the endpoint without a gh sign-in", async () => {
    const { page } = bench;
    await page.getByRole("button", { name: "Help and settings" }).click();
    await page.getByRole("menuitem", { name: "Feedback" }).click();
    const box = page.getByRole("textbox", { name: "Feedback" });
    await box.fill("The cloud page is clear");
    await screenshot(page, "feedback.png");
    await page.getByRole("button", { name: /Send feedback/ }).click();
    await expect.poll(() => box.count()).toBe(0);
    expect(feedback.requests).toHaveLength(1);
    expect(feedback.requests[0].method).toBe("POST");
    expect(feedback.requests[0].url).toBe("/feedback");
    expect(JSON.parse(feedback.requests[0].body)).toEqual({ message: "The cloud page is clear", images: [], name: "" });
    expect(consoleErrors(bench.lines), consoleErrors(bench.lines).join("\n")).toEqual([]);
  });

  it("shows the version in the About window and mounts nothing else", async () => {
    const about = await bench.browser.context.newPage();
    await about.setViewportSize({ width: 360, height: 240 });
    await about.goto(bench.backend.url.replace(/\/(\?|#|$)/, "/?window=about$1"));
    const version = await bench.invoke("app_version");
    await expect.poll(() => about.locator("main").innerText()).toContain(`Version: ${version}`);
    expect(await about.getByRole("complementary", { name: "Sidebar" }).count()).toBe(0);
    await screenshot(about, "about-window.png");
    await about.close();
  });
});
