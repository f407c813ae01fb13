// First paint of the page as a browser tab meets it: the real `korvanth --headless` (build/debug or
// KORVANTH_BIN) serving its embedded, brotli-compressed files, beside its floor, the same built files of
// ui/dist served as they are by a plain static server in this process. Each run is a new page with the
// browser's cache off, over loopback and over a link throttled to 20 Mbit/s with 20 ms latency, where the
// bytes on the wire count. Reports the median time to first contentful paint, to the load event, and the
// bytes transferred.
// Run: cd ui && npm run build && npx vitest run --config vitest.bench.config.ts first_paint
import { readFileSync, existsSync } from "node:fs";
import { createServer } from "node:http";
import type { AddressInfo } from "node:net";
import { extname, join, normalize } from "node:path";
import { it } from "vitest";
import type { BrowserContext } from "playwright-core";
import { freePort, hasBackend, makeBackendHome, startBackend } from "../../ui/tests/browser/support/backend";
import { launchChromium } from "../../ui/tests/browser/support/chromium";
import { DIST } from "../../ui/tests/browser/support/staticServer";
import { median } from "./figures";

const RUNS = Number(process.env.KORVANTH_BENCH_RUNS ?? 15);
const TYPES: Record<string, string> = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".woff2": "font/woff2",
  ".mp3": "audio/mpeg",
};

// A plain static server: files as they are on disk, no compression, no caching headers.
async function plainServer() {
  const server = createServer((req, res) => {
    const path = normalize(decodeURIComponent((req.url ?? "/").split("?")[0])).replace(/^(\.\.[/\\])+/, "");
    const file = join(DIST, path === "/" ? "index.html" : path);
    if (!file.startsWith(DIST) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
  });
  await new Promise<void>((done) => server.listen(0, "127.0.0.1", done));
  return { origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}`, close: () => server.close() };
}

interface Sample {
  fcp: number;
  load: number;
  bytes: number;
}

async function measure(context: BrowserContext, url: string, throttle: boolean): Promise<Sample> {
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
  if (throttle) {
    await cdp.send("Network.emulateNetworkConditions", {
      offline: false,
      latency: 20,
      downloadThroughput: (20 * 1024 * 1024) / 8,
      uploadThroughput: (20 * 1024 * 1024) / 8,
    });
  }
  let bytes = 0;
  cdp.on("Network.loadingFinished", (event: { encodedDataLength: number }) => (bytes += event.encodedDataLength));
  await page.goto(url, { waitUntil: "load" });
  const timing = await page.evaluate(
    () =>
      new Promise<{ fcp: number; load: number }>((done) => {
        const read = () => {
          const paint = performance.getEntriesByName("first-contentful-paint")[0];
          const nav = performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming;
          if (paint && nav.loadEventEnd > 0) done({ fcp: paint.startTime, load: nav.loadEventEnd });
          else setTimeout(read, 20);
        };
        read();
      }),
  );
  await page.close();
  return { ...timing, bytes };
}


it.skipIf(!hasBackend)("first paint: the program's compressed files beside a plain static server", async () => {
  const browser = await launchChromium();
  const home = makeBackendHome();
  const backend = await startBackend(home, await freePort());
  const plain = await plainServer();
  try {
    for (const throttle of [false, true]) {
      const samples: Record<"program" | "plain", Sample[]> = { program: [], plain: [] };
      for (let run = 0; run < RUNS; run += 1) {
        // Interleaved, so that the machine's load falls on both alike.
        samples.program.push(await measure(browser.context, backend.origin + "/", throttle));
        samples.plain.push(await measure(browser.context, plain.origin + "/", throttle));
      }
      const row = (name: "program" | "plain") => {
        const s = samples[name];
        return `${name.padEnd(8)} fcp ${median(s.map((x) => x.fcp)).toFixed(0).padStart(5)} ms  load ${median(s.map((x) => x.load)).toFixed(0).padStart(5)} ms  ${(median(s.map((x) => x.bytes)) / 1024).toFixed(0).padStart(5)} KiB`;
      };
      const ratio = median(samples.program.map((x) => x.fcp)) / median(samples.plain.map((x) => x.fcp));
      console.log(`\n${throttle ? "20 Mbit/s, 20 ms" : "loopback"} (${RUNS} runs, medians)\n${row("program")}\n${row("plain")}\nfcp ratio program/plain ${ratio.toFixed(2)}`);
    }
  } finally {
    plain.close();
    await backend.stop();
    await browser.close();
    home.remove();
  }
}, 600_000);
