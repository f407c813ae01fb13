// Builds plainList.ts into one script (React and the virtual list from the page's own packages) and
// serves it to a page at /plain-list.js, so that the page's content policy ('self' scripts) admits it.
import { createRequire } from "node:module";
import { dirname } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import type { Page } from "playwright-core";

const UI = fileURLToPath(new URL("../../ui/", import.meta.url));
const fromUi = createRequire(`${UI}package.json`);
const packageDir = (name: string) => dirname(fromUi.resolve(`${name}/package.json`));

let bundle: Promise<string> | null = null;

// Vite lives with the page's packages, out of this folder's reach for a plain import.
async function viteBuild(config: Record<string, unknown>): Promise<unknown> {
  const vite = (await import(pathToFileURL(fromUi.resolve("vite")).href)) as { build: (config: Record<string, unknown>) => Promise<unknown> };
  return vite.build(config);
}

function buildBundle(): Promise<string> {
  bundle ??= viteBuild({
    configFile: false,
    logLevel: "warn",
    root: UI,
    define: { "process.env.NODE_ENV": JSON.stringify("production") },
    resolve: { alias: { react: packageDir("react"), "react-dom": packageDir("react-dom"), "@tanstack/react-virtual": packageDir("@tanstack/react-virtual") } },
    build: {
      write: false,
      minify: true,
      lib: { entry: fileURLToPath(new URL("./plainList.ts", import.meta.url)), formats: ["iife"], name: "plainList" },
    },
  }).then((output) => {
    const result = Array.isArray(output) ? output[0] : output;
    const chunk = (result as { output: { type: string; code?: string }[] }).output.find((item) => item.type === "chunk");
    if (!chunk?.code) throw new Error("the plain list did not build");
    return chunk.code;
  });
  return bundle;
}

// Loads the plain list's script into `page`, which is open at the harness's origin.
export async function loadPlainList(page: Page): Promise<void> {
  const code = await buildBundle();
  await page.route("**/plain-list.js", (route) => route.fulfill({ status: 200, contentType: "text/javascript", body: code }));
  await page.addScriptTag({ url: "/plain-list.js" });
}
