// Screenshots for docs/images/, taken only when KORVANTH_SCREENSHOTS is set.
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "playwright-core";
import { UI_DIR } from "./backend";

const SCREENSHOTS = process.env.KORVANTH_SCREENSHOTS ? join(UI_DIR, "../docs/images") : null;

export async function screenshot(page: Page, name: string): Promise<void> {
  if (!SCREENSHOTS) return;
  mkdirSync(SCREENSHOTS, { recursive: true });
  await page.screenshot({ path: join(SCREENSHOTS, name) });
}
