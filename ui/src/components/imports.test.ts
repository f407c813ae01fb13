// Shared components sit below the app: nothing under components/ may import from app/.
import { readdirSync, readFileSync } from "node:fs";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";
import { expect, it } from "vitest";

const COMPONENTS = dirname(fileURLToPath(import.meta.url));
const APP = resolve(COMPONENTS, "../app");

const sourceFiles = (dir: string): string[] =>
  readdirSync(dir, { withFileTypes: true }).flatMap((entry) =>
    entry.isDirectory() ? sourceFiles(join(dir, entry.name)) : /\.tsx?$/.test(entry.name) ? [join(dir, entry.name)] : [],
  );

// Relative specifiers of static imports and re-exports, dynamic imports and side-effect imports.
const SPECIFIER = /(?:\bfrom\s*|\bimport\s*\(?\s*)["'](\.[^"']*)["']/g;

it("no file under components/ imports from app/", () => {
  const upward = sourceFiles(COMPONENTS).flatMap((file) =>
    [...readFileSync(file, "utf8").matchAll(SPECIFIER)]
      .map((match) => resolve(dirname(file), match[1]))
      .filter((target) => target === APP || target.startsWith(`${APP}/`))
      .map((target) => `${relative(COMPONENTS, file)} -> ${relative(COMPONENTS, target)}`),
  );
  expect(upward).toEqual([]);
});
