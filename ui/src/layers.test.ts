// The page's layers (layers.ts), checked over every file under ui/src: each import — static, dynamic
// (`import()`), re-export (`export … from`), type (`import("…").T`), worker or asset URL
// (`new URL("…", import.meta.url)`) and test mock (`vi.mock`) — is resolved, relative or through an alias
// of tsconfig.json, and must point down the table, or to another feature's public module where the
// table lets that feature use it. The folders import one another without a loop.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { builtinModules } from "node:module";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";
import { FEATURE_USES, LAYERS, PUBLIC_MODULE } from "./layers";

const SRC = dirname(fileURLToPath(import.meta.url));
const UI = dirname(SRC);
const FEATURES = join(SRC, "features");

const walk = (dir: string): string[] =>
  readdirSync(dir, { withFileTypes: true }).flatMap((entry) => (entry.isDirectory() ? walk(join(dir, entry.name)) : [join(dir, entry.name)]));
const isFile = (path: string) => existsSync(path) && statSync(path).isFile();
const shown = (path: string) => relative(SRC, path).split(sep).join("/");

// ---- units: a layer's folder, or one feature ----

interface Unit {
  name: string; // "lib", "features/threads", "main"
  layer: number;
  feature: string | null;
}

function unitOf(file: string): Unit | null {
  const parts = shown(file).split("/");
  for (const [layer, entry] of LAYERS.entries()) {
    if (parts.length === 1 && entry.files?.includes(parts[0])) return { name: entry.name, layer, feature: null };
    for (const folder of entry.folders ?? []) {
      if (folder.endsWith("/*") && parts.length > 2 && parts[0] === folder.slice(0, -2)) return { name: `${parts[0]}/${parts[1]}`, layer, feature: parts[1] };
      if (parts.length > 1 && parts[0] === folder) return { name: folder, layer, feature: null };
    }
  }
  return null;
}

// ---- what a file imports ----

interface Reference {
  specifier: string | null; // null: not a literal, so it cannot be checked
  line: number;
  typeOnly: boolean; // erased from the built page (`import type`, `import("…").T`)
}

const isTypeOnly = (node: ts.ImportDeclaration | ts.ExportDeclaration) => {
  if (ts.isExportDeclaration(node)) return node.isTypeOnly;
  const clause = node.importClause;
  if (!clause) return false;
  if (clause.isTypeOnly) return true;
  const bindings = clause.namedBindings;
  return !clause.name && !!bindings && ts.isNamedImports(bindings) && bindings.elements.length > 0 && bindings.elements.every((element) => element.isTypeOnly);
};

function referencesOf(file: string): Reference[] {
  const text = readFileSync(file, "utf8");
  const source = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, file.endsWith(".tsx") ? ts.ScriptKind.TSX : ts.ScriptKind.TS);
  const found: Reference[] = [];
  const add = (node: ts.Node, argument: ts.Node | undefined, typeOnly = false) => {
    const line = source.getLineAndCharacterOfPosition(node.getStart(source)).line + 1;
    found.push({ specifier: argument && ts.isStringLiteralLike(argument) ? argument.text : null, line, typeOnly });
  };
  const calleeName = (expression: ts.Expression) => (ts.isPropertyAccessExpression(expression) ? `${expression.expression.getText(source)}.${expression.name.text}` : expression.getText(source));
  const visit = (node: ts.Node) => {
    if ((ts.isImportDeclaration(node) || ts.isExportDeclaration(node)) && node.moduleSpecifier) add(node, node.moduleSpecifier, isTypeOnly(node));
    else if (ts.isImportEqualsDeclaration(node) && ts.isExternalModuleReference(node.moduleReference)) add(node, node.moduleReference.expression);
    else if (ts.isImportTypeNode(node) && ts.isLiteralTypeNode(node.argument)) add(node, node.argument.literal, true);
    else if (ts.isCallExpression(node)) {
      if (node.expression.kind === ts.SyntaxKind.ImportKeyword) add(node, node.arguments[0]);
      else if (["require", "vi.mock", "vi.doMock", "vi.importActual", "vi.importMock"].includes(calleeName(node.expression))) add(node, node.arguments[0]);
    } else if (ts.isNewExpression(node) && node.expression.getText(source) === "URL" && node.arguments?.length === 2 && node.arguments[1].getText(source) === "import.meta.url") {
      add(node, node.arguments[0]);
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
  return found;
}

// ---- resolving a specifier ----

const packageJson = JSON.parse(readFileSync(join(UI, "package.json"), "utf8")) as Record<string, Record<string, string> | undefined>;
const PACKAGES = new Set([...Object.keys(packageJson.dependencies ?? {}), ...Object.keys(packageJson.devDependencies ?? {})]);
const packageName = (specifier: string) => specifier.split("/").slice(0, specifier.startsWith("@") ? 2 : 1).join("/");

// tsconfig.json's `paths` (as Vite would need them too): "@/*": ["src/*"] and the like.
const tsconfig = JSON.parse(readFileSync(join(UI, "tsconfig.json"), "utf8")) as { compilerOptions?: { baseUrl?: string; paths?: Record<string, string[]> } };
const ALIASES = Object.entries(tsconfig.compilerOptions?.paths ?? {}).map(([pattern, targets]) => ({
  prefix: pattern.replace(/\*$/, ""),
  wildcard: pattern.endsWith("*"),
  target: resolve(UI, tsconfig.compilerOptions?.baseUrl ?? ".", targets[0].replace(/\*$/, "")),
}));

function resolvePath(base: string): string | null {
  const candidates = [base, `${base}.ts`, `${base}.tsx`, `${base}.d.ts`, join(base, "index.ts"), join(base, "index.tsx")];
  return candidates.find(isFile) ?? null;
}

type Resolved = { kind: "file"; path: string } | { kind: "package" } | { kind: "unresolved" };

// A package of package.json; for types alone, also a type package the declared ones bring along (hast, mdast).
const isPackage = (specifier: string, typeOnly: boolean) =>
  specifier.startsWith("node:") ||
  builtinModules.includes(specifier) ||
  PACKAGES.has(packageName(specifier)) ||
  (typeOnly && existsSync(join(UI, "node_modules", "@types", packageName(specifier).replace(/^@(.*)\//, "$1__"))));

function resolveSpecifier(from: string, raw: string, typeOnly: boolean): Resolved {
  const specifier = raw.replace(/[?#].*$/, "");
  if (specifier.startsWith(".") || specifier.startsWith("/")) {
    const path = resolvePath(resolve(dirname(from), specifier));
    return path ? { kind: "file", path } : { kind: "unresolved" };
  }
  for (const alias of ALIASES) {
    if (alias.wildcard ? specifier.startsWith(alias.prefix) : specifier === alias.prefix) {
      const path = resolvePath(join(alias.target, alias.wildcard ? specifier.slice(alias.prefix.length) : ""));
      return path ? { kind: "file", path } : { kind: "unresolved" };
    }
  }
  if (isPackage(specifier, typeOnly)) return { kind: "package" };
  return { kind: "unresolved" };
}

// ---- the check ----

interface Edge {
  from: Unit;
  to: Unit;
  text: string; // "features/a/x.ts:3 -> features/b/y.ts"
}

function collect() {
  const problems: string[] = [];
  const edges: Edge[] = [];
  const featureFolders = readdirSync(FEATURES, { withFileTypes: true }).filter((entry) => entry.isDirectory()).map((entry) => entry.name);
  for (const file of walk(SRC)) {
    const from = unitOf(file);
    if (!from) {
      problems.push(`${shown(file)}: in no layer of layers.ts`);
      continue;
    }
    if (!/\.tsx?$/.test(file)) continue;
    for (const reference of referencesOf(file)) {
      const where = `${shown(file)}:${reference.line}`;
      if (reference.specifier === null) {
        problems.push(`${where}: an import whose path is not a literal cannot be checked`);
        continue;
      }
      const target = resolveSpecifier(file, reference.specifier, reference.typeOnly);
      if (target.kind === "package") continue;
      if (target.kind === "unresolved") {
        problems.push(`${where}: "${reference.specifier}" resolves to no file and no package of package.json`);
        continue;
      }
      if (!target.path.startsWith(SRC + sep)) {
        problems.push(`${where} -> ${relative(UI, target.path)}: outside ui/src`);
        continue;
      }
      const to = unitOf(target.path);
      if (!to || to.name === from.name) continue;
      const text = `${where} -> ${shown(target.path)}`;
      edges.push({ from, to, text });
      const publicModule = to.feature !== null && target.path === join(FEATURES, to.feature, PUBLIC_MODULE);
      if (to.feature !== null && !publicModule) problems.push(`${text}: ${to.name} is reached only through its public module, ${to.name}/${PUBLIC_MODULE}`);
      if (from.feature !== null && to.feature !== null) {
        if (!(FEATURE_USES[from.feature] ?? []).includes(to.feature)) problems.push(`${text}: the table does not let ${from.feature} use ${to.feature}`);
      } else if (to.layer >= from.layer) {
        problems.push(`${text}: ${from.name} (${LAYERS[from.layer].name}) may import only from layers below it, not from ${to.name} (${LAYERS[to.layer].name})`);
      }
    }
  }
  for (const feature of featureFolders) {
    if (!(feature in FEATURE_USES)) problems.push(`features/${feature}: not in the table's FEATURE_USES`);
    if (!isFile(join(FEATURES, feature, PUBLIC_MODULE))) problems.push(`features/${feature}: has no public module ${PUBLIC_MODULE}`);
  }
  for (const [feature, uses] of Object.entries(FEATURE_USES)) {
    if (!featureFolders.includes(feature)) problems.push(`FEATURE_USES.${feature}: no such feature folder`);
    for (const used of uses) if (!featureFolders.includes(used)) problems.push(`FEATURE_USES.${feature}: uses ${used}, no such feature folder`);
  }
  return { problems, edges };
}

// Every loop of a directed graph, once each, as "a -> b -> a" (the strongly connected groups, each walked
// from its smallest name along its first edges back to it).
function loops(graph: Map<string, Set<string>>): string[] {
  let index = 0;
  const stack: string[] = [];
  const onStack = new Set<string>();
  const order = new Map<string, number>();
  const low = new Map<string, number>();
  const groups: string[][] = [];
  const connect = (node: string) => {
    order.set(node, index);
    low.set(node, index);
    index += 1;
    stack.push(node);
    onStack.add(node);
    for (const next of graph.get(node) ?? []) {
      if (!order.has(next)) {
        connect(next);
        low.set(node, Math.min(low.get(node)!, low.get(next)!));
      } else if (onStack.has(next)) low.set(node, Math.min(low.get(node)!, order.get(next)!));
    }
    if (low.get(node) !== order.get(node)) return;
    const group: string[] = [];
    let member: string;
    do {
      member = stack.pop()!;
      onStack.delete(member);
      group.push(member);
    } while (member !== node);
    if (group.length > 1) groups.push(group);
  };
  for (const node of [...graph.keys()].sort()) if (!order.has(node)) connect(node);
  return groups.map((group) => {
    const members = new Set(group);
    const start = [...group].sort()[0];
    // Shortest way back to the start inside the group.
    const previous = new Map<string, string>();
    const queue = [start];
    let last: string | null = null;
    while (queue.length > 0 && last === null) {
      const node = queue.shift()!;
      for (const next of [...(graph.get(node) ?? [])].sort()) {
        if (!members.has(next)) continue;
        if (next === start) {
          last = node;
          break;
        }
        if (!previous.has(next)) {
          previous.set(next, node);
          queue.push(next);
        }
      }
    }
    const path = [start];
    for (let node = last; node !== null && node !== start; node = previous.get(node) ?? null) path.splice(1, 0, node);
    return `${[...path, start].join(" -> ")} (group: ${[...group].sort().join(", ")})`;
  });
}

describe("the page's layers", () => {
  const { problems, edges } = collect();

  it("every import points down the table, or to a feature's public module that the table allows", () => {
    expect(problems).toEqual([]);
  });

  it("the folders import one another without a loop", () => {
    const graph = new Map<string, Set<string>>();
    for (const edge of edges) {
      if (!graph.has(edge.from.name)) graph.set(edge.from.name, new Set());
      graph.get(edge.from.name)!.add(edge.to.name);
    }
    const found = loops(graph).map((loop) => {
      // The files behind each step of the loop.
      const steps = loop.split(" (group")[0].split(" -> ");
      const files = steps.slice(1).map((to, at) => edges.find((edge) => edge.from.name === steps[at] && edge.to.name === to)?.text);
      return `${loop}: ${files.join("; ")}`;
    });
    expect(found).toEqual([]);
  });

  it("the table's features use one another without a loop", () => {
    const graph = new Map(Object.entries(FEATURE_USES).map(([feature, uses]) => [feature, new Set(uses)]));
    expect(loops(graph)).toEqual([]);
  });
});
