// Custom prompts: a message "/prompts:NAME args…" is replaced by the prompt's content with its
// arguments filled in, either named (KEY=value) or positional ($1…$9, $ARGUMENTS).
import type { CustomPromptEntry } from "../../bridge/types";
import { asText, isObject } from "./threadItems";

export type CustomPrompt = Pick<CustomPromptEntry, "name" | "path" | "content"> & {
  description?: string;
  argumentHint?: string;
  scope?: "workspace" | "global";
};

export type ExpansionResult = null | { expanded: string } | { error: string };

// The prompt list from whatever shape `prompts_list` answered with.
export function normalizePromptList(answer: unknown): CustomPrompt[] {
  let list: unknown = answer;
  if (isObject(list) && "result" in list) list = list.result;
  if (isObject(list)) list = list.prompts;
  if (!Array.isArray(list)) return [];
  const prompts: CustomPrompt[] = [];
  for (const entry of list) {
    if (!isObject(entry) || !asText(entry.name)) continue;
    const prompt: CustomPrompt = { name: asText(entry.name), path: asText(entry.path), content: asText(entry.content) };
    if (typeof entry.description === "string") prompt.description = entry.description;
    const hint = entry.argumentHint ?? entry.argument_hint;
    if (typeof hint === "string") prompt.argumentHint = hint;
    if (entry.scope === "workspace" || entry.scope === "global") prompt.scope = entry.scope;
    prompts.push(prompt);
  }
  return prompts;
}

export function tokenizeArguments(rest: string): string[] {
  const text = rest.replace(/[\u201C\u201D]/g, '"').replace(/[\u2018\u2019]/g, "'");
  const tokens: string[] = [];
  let current = "";
  let mode: "none" | "single" | "double" = "none";
  for (let index = 0; index < text.length; index += 1) {
    const char = text[index];
    if (char === "\\" && mode !== "single") {
      if (index + 1 < text.length) current += text[(index += 1)];
      else current += char;
    } else if (char === "'" && mode !== "double") {
      mode = mode === "single" ? "none" : "single";
    } else if (char === '"' && mode !== "single") {
      mode = mode === "double" ? "none" : "double";
    } else if (/\s/.test(char) && mode === "none") {
      if (current) tokens.push(current);
      current = "";
    } else {
      current += char;
    }
  }
  if (current) tokens.push(current);
  return tokens;
}

const PLACEHOLDER = /\$([A-Z][A-Z0-9_]*)/g;

function placeholders(content: string): string[] {
  const names: string[] = [];
  for (const match of content.matchAll(PLACEHOLDER)) {
    if (match.index > 0 && content[match.index - 1] === "$") continue;
    if (match[1] === "ARGUMENTS" || names.includes(match[1])) continue;
    names.push(match[1]);
  }
  return names;
}

export function expandCustomPrompt(message: string, prompts: CustomPrompt[]): ExpansionResult {
  const text = message.trim();
  if (!text.startsWith("/")) return null;
  const match = /^\/(\S+)\s*([\s\S]*)$/.exec(text);
  if (!match) return null;
  const [, command, rest] = match;
  if (!command.startsWith("prompts:")) return null;
  const name = command.slice("prompts:".length);
  if (!name) return null;
  const prompt = prompts.find((entry) => entry.name === name);
  if (!prompt) return null;
  const required = placeholders(prompt.content);
  const tokens = tokenizeArguments(rest);

  if (required.length > 0) {
    const values = new Map<string, string>();
    for (const token of rest ? tokens : []) {
      if (token.startsWith("=")) return { error: `Could not parse /${command}: expected a name before '=' in '${token}'.` };
      const equals = token.indexOf("=");
      if (equals < 0) {
        return { error: `Could not parse /${command}: expected key=value but found '${token}'. Wrap values in double quotes if they contain spaces.` };
      }
      values.set(token.slice(0, equals), token.slice(equals + 1));
    }
    const missing = required.filter((key) => !values.has(key));
    if (missing.length) {
      return { error: `Missing required args for /${command}: ${missing.join(", ")}. Provide as key=value (quote values with spaces).` };
    }
    const expanded = prompt.content.replace(PLACEHOLDER, (whole, key: string, offset: number, source: string) => {
      if (offset > 0 && source[offset - 1] === "$") return whole;
      return key !== "ARGUMENTS" && values.has(key) ? values.get(key)! : whole;
    });
    return { expanded };
  }

  let expanded = "";
  const content = prompt.content;
  for (let index = 0; index < content.length; index += 1) {
    const char = content[index];
    if (char !== "$") {
      expanded += char;
      continue;
    }
    const next = content[index + 1];
    if (next === "$") {
      expanded += "$$";
      index += 1;
    } else if (next >= "1" && next <= "9") {
      expanded += tokens[Number(next) - 1] ?? "";
      index += 1;
    } else if (content.startsWith("ARGUMENTS", index + 1)) {
      expanded += tokens.join(" ");
      index += "ARGUMENTS".length;
    } else {
      expanded += char;
    }
  }
  return { expanded };
}
