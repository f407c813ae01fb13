// Pictures of the views for docs/images, taken only when KORVANTH_SCREENSHOTS is set; toasts fade out first,
// so that the picture shows the view itself.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { UI_DIR } from "./backend";

const FOLDER = process.env.KORVANTH_SCREENSHOTS ? join(UI_DIR, "../docs/images") : null;

export async function screenshot(page: Page, name: string): Promise<void> {
  if (!FOLDER) return;
  await page.locator("[data-sonner-toast]").first().waitFor({ state: "detached", timeout: 15_000 }).catch(() => undefined);
  mkdirSync(FOLDER, { recursive: true });
  await page.screenshot({ path: join(FOLDER, name) });
}
