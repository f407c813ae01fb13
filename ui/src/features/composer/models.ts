// The model catalogue of the two local agents, the display names of reported models, the merge of a
// workspace's live list into the catalogue, and which model is picked after the list changes.
import type { AgentProvider } from "../../bridge/types";

export interface ModelOption {
  id: string;
  model: string;
  displayName: string;
  description: string;
  supportedReasoningEfforts: string[];
  defaultReasoningEffort: string;
  isDefault: boolean;
}

export type LocalFamily = "codex" | "claude";
export const FAMILY_LABELS: Record<AgentProvider, string> = { codex: "Codex", claude: "Claude Code", opencode: "OpenCode" };

const entry = (id: string, displayName: string, description: string, isDefault = false): ModelOption => ({
  id,
  model: id,
  displayName,
  description,
  supportedReasoningEfforts: [],
  defaultReasoningEffort: "",
  isDefault,
});

export const CATALOGUE: Record<LocalFamily, ModelOption[]> = {
  claude: [
    entry("opus[1m]", "Opus 4.8 1M", "Latest Opus with 1M context"),
    entry("claude-opus-4-8", "Opus 4.8", "Opus 4.8"),
    entry("claude-opus-4-7-1m", "Opus 4.7 1M", "Opus 4.7 with 1M context"),
    entry("claude-opus-4-7", "Opus 4.7", "Opus 4.7"),
    entry("claude-opus-4-6-1m", "Opus 4.6 1M", "Opus 4.6 with 1M context"),
    entry("claude-opus-4-6", "Opus 4.6", "Opus 4.6"),
    entry("claude-sonnet-4-6", "Sonnet 4.6", "Sonnet 4.6", true),
    entry("claude-haiku-4-5-20251001", "Haiku 4.5", "Haiku 4.5"),
  ],
  codex: [
    entry("gpt-5.6-sol", "GPT-5.6-Sol", "Latest frontier agentic coding model.", true),
    entry("gpt-5.6-terra", "GPT-5.6-Terra", "Balanced agentic coding model for everyday work."),
    entry("gpt-5.6-luna", "GPT-5.6-Luna", "Fast and affordable agentic coding model."),
    entry("gpt-5.5", "GPT-5.5", "Frontier model for complex coding, research, and real-world work."),
    entry("gpt-5.2", "GPT-5.2", "Optimized for professional work and long-running agents."),
  ],
};

const CLAUDE_ALIASES = new Set(["default", "best", "sonnet", "opus", "haiku", "opusplan", "sonnet[1m]", "opus[1m]"]);

export const familyOfModel = (id: string): LocalFamily => (id.startsWith("claude-") || CLAUDE_ALIASES.has(id) ? "claude" : "codex");
export const familyOfThread = (threadId: string): LocalFamily => (threadId.startsWith("claude-") ? "claude" : "codex");

export function familyDefault(family: LocalFamily): ModelOption {
  const list = CATALOGUE[family];
  return list.find((model) => model.isDefault) ?? list[0];
}

const capitalise = (word: string) => word.charAt(0).toUpperCase() + word.slice(1);

function claudeVersionName(id: string): string | null {
  const match = /^claude-(opus|sonnet|haiku)-(.+)$/.exec(id);
  if (!match) return null;
  let version = match[2].replace(/-1m$/, "");
  version = version.replace(/(\d)-(\d{8})$/, "$1.$2");
  version = version.replace(/(?<!\d)(\d)-(\d)-(\d)(?!\d)/, "$1.$2.$3");
  version = version.replace(/(?<!\d)(\d)-(\d)(?=-|$)/, "$1.$2");
  return `${capitalise(match[1])} ${version}${id.endsWith("-1m") ? " 1M" : ""}`;
}

export function displayNameOf(family: AgentProvider, id: string, reported?: string | null): string {
  if (family === "opencode") return reported || id;
  const known = CATALOGUE[family].find((model) => model.id === id);
  if (known) return known.displayName;
  if (family === "codex") {
    if (!id.startsWith("gpt-")) return id;
    return id
      .split("-")
      .map((part, index) => (index === 0 ? "GPT" : /^\d/.test(part) ? part : capitalise(part)))
      .join("-");
  }
  if (reported && !reported.startsWith("claude-") && reported !== id) return reported;
  if (id === "opus[1m]") return "Opus 4.8 1M";
  if (id === "sonnet[1m]") return "Sonnet 4.6 1M";
  const versioned = claudeVersionName(id);
  if (versioned) return versioned;
  return reported || id;
}

const text = (value: unknown) => (typeof value === "string" ? value : "");
const isReasoningNamed = (model: string) => {
  const lower = model.toLowerCase();
  return lower.startsWith("o1") || lower.startsWith("o3") || lower.includes("reasoning");
};

// The entries of a `model_list` answer, normalised; reasoning-named models are dropped.
export function normalizeLiveModels(answer: unknown): ModelOption[] {
  const record = (answer ?? {}) as Record<string, unknown>;
  const result = (record.result ?? {}) as Record<string, unknown>;
  const list = [result.data, result.models, record.data, record.models].find(Array.isArray) as unknown[] | undefined;
  if (!list) return [];
  const models: ModelOption[] = [];
  for (const raw of list) {
    if (!raw || typeof raw !== "object") continue;
    const item = raw as Record<string, unknown>;
    const id = text(item.id) || text(item.model);
    const model = text(item.model) || id;
    if (!id || isReasoningNamed(model)) continue;
    const efforts = (item.supportedReasoningEfforts ?? item.supported_reasoning_efforts) as unknown;
    models.push({
      id,
      model,
      displayName: text(item.displayName) || text(item.display_name) || model,
      description: text(item.description),
      supportedReasoningEfforts: Array.isArray(efforts)
        ? efforts.map((effort) => (typeof effort === "string" ? effort : text((effort as Record<string, unknown>)?.reasoningEffort) || text((effort as Record<string, unknown>)?.reasoning_effort))).filter(Boolean)
        : [],
      defaultReasoningEffort: text(item.defaultReasoningEffort) || text(item.default_reasoning_effort),
      isDefault: item.isDefault === true || item.is_default === true,
    });
  }
  return models;
}

// The list shown for a family: the catalogue, with the live models of that family merged in.
export function mergedModels(family: LocalFamily, live: ModelOption[], liveFamily: LocalFamily | null): ModelOption[] {
  const catalogue = CATALOGUE[family];
  if (liveFamily !== family || live.length === 0) return catalogue;
  const liveById = new Map(live.map((model) => [model.id, model]));
  const matched = catalogue
    .filter((model) => liveById.has(model.id))
    .map((model) => {
      const reported = liveById.get(model.id)!;
      return { ...model, isDefault: reported.isDefault, description: reported.description || model.description };
    });
  if (matched.length === 0) return catalogue;
  const known = new Set(catalogue.map((model) => model.id));
  const extra = live.filter((model) => !known.has(model.id)).map((model) => ({ ...model, displayName: displayNameOf(family, model.id, model.displayName) }));
  return [...matched, ...extra];
}

const PREFERRED_DEFAULTS = ["gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.5", "gpt-5.4", "gpt-5.4-mini", "claude-sonnet-4-6", "sonnet"];

export function defaultPick(models: ModelOption[]): string | null {
  const marked = models.find((model) => model.isDefault && !isReasoningNamed(model.model));
  if (marked) return marked.id;
  for (const id of PREFERRED_DEFAULTS) if (models.some((model) => model.id === id)) return id;
  return models[0]?.id ?? null;
}

// The model selected after the list loaded or changed.
export function chooseSelectedModel(args: { models: ModelOption[]; userChoice: string | null; lastModelId: string | null; previous: string | null }): string | null {
  const listed = (id: string | null) => id !== null && args.models.some((model) => model.id === id);
  if (listed(args.userChoice)) return args.userChoice;
  if (listed(args.lastModelId)) return args.lastModelId;
  return defaultPick(args.models) ?? args.previous;
}
