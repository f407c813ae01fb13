// Syntax colouring with Prism: the core and each language module load on first use (a language's
// base modules first) and are shared by every caller.
import type PrismType from "prismjs";

type Loader = () => Promise<unknown>;

const MODULES: Record<string, Loader> = {
  clike: () => import("prismjs/components/prism-clike.js"),
  javascript: () => import("prismjs/components/prism-javascript.js"),
  typescript: () => import("prismjs/components/prism-typescript.js"),
  jsx: () => import("prismjs/components/prism-jsx.js"),
  tsx: () => import("prismjs/components/prism-tsx.js"),
  css: () => import("prismjs/components/prism-css.js"),
  scss: () => import("prismjs/components/prism-scss.js"),
  java: () => import("prismjs/components/prism-java.js"),
  kotlin: () => import("prismjs/components/prism-kotlin.js"),
  swift: () => import("prismjs/components/prism-swift.js"),
  go: () => import("prismjs/components/prism-go.js"),
  c: () => import("prismjs/components/prism-c.js"),
  cpp: () => import("prismjs/components/prism-cpp.js"),
  bash: () => import("prismjs/components/prism-bash.js"),
  json: () => import("prismjs/components/prism-json.js"),
  markdown: () => import("prismjs/components/prism-markdown.js"),
  python: () => import("prismjs/components/prism-python.js"),
  rust: () => import("prismjs/components/prism-rust.js"),
  toml: () => import("prismjs/components/prism-toml.js"),
  yaml: () => import("prismjs/components/prism-yaml.js"),
  markup: () => import("prismjs/components/prism-markup.js"),
  diff: () => import("prismjs/components/prism-diff.js"),
  ruby: () => import("prismjs/components/prism-ruby.js"),
};

// The modules a language extends, loaded before it.
export const LANGUAGE_BASES: Record<string, string[]> = {
  javascript: ["clike"],
  typescript: ["javascript"],
  jsx: ["javascript"],
  tsx: ["javascript", "jsx", "typescript"],
  scss: ["css"],
  java: ["clike"],
  kotlin: ["clike"],
  swift: ["clike"],
  go: ["clike"],
  c: ["clike"],
  cpp: ["c"],
  markdown: ["markup"],
  ruby: ["clike"],
};

let core: Promise<typeof PrismType> | null = null;
const loads = new Map<string, Promise<boolean>>();

function loadCore(): Promise<typeof PrismType> {
  core ??= (async () => {
    // Prism's modules find it as a global; it must not colour the document by itself.
    const scope = globalThis as unknown as { Prism?: { manual?: boolean } };
    scope.Prism = { ...(scope.Prism ?? {}), manual: true };
    const module = (await import("prismjs")) as unknown as { default: typeof PrismType };
    (globalThis as unknown as { Prism: typeof PrismType }).Prism = module.default;
    return module.default;
  })();
  return core;
}

// Loads a language with its bases; false when there is no module or it failed to load.
export function loadLanguage(language: string): Promise<boolean> {
  const loader = MODULES[language];
  if (!loader) return Promise.resolve(false);
  let load = loads.get(language);
  if (!load) {
    load = (async () => {
      await loadCore();
      for (const base of LANGUAGE_BASES[language] ?? []) await loadLanguage(base);
      await loader();
      return true;
    })().catch(() => false);
    loads.set(language, load);
  }
  return load;
}

const escapeHtml = (value: string) => value.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");

// HTML of the text coloured in the language, or escaped plain text while the module is not loaded.
export function highlightText(value: string, language: string | null): string {
  const prism = (globalThis as unknown as { Prism?: typeof PrismType }).Prism;
  const grammar = language && prism?.languages ? prism.languages[language] : undefined;
  if (!prism?.highlight || !grammar) return escapeHtml(value);
  return prism.highlight(value, grammar, language!);
}
