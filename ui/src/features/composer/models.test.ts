import { describe, expect, it } from "vitest";
import { CATALOGUE, chooseSelectedModel, displayNameOf, familyOfModel, mergedModels, normalizeLiveModels, type ModelOption } from "./models";

const live = (id: string, extra: Partial<ModelOption> = {}): ModelOption => ({
  id,
  model: id,
  displayName: id,
  description: "",
  supportedReasoningEfforts: [],
  defaultReasoningEffort: "",
  isDefault: false,
  ...extra,
});

describe("model families and names", () => {
  it.each([
    ["claude-opus-4-8", "claude"],
    ["opus", "claude"],
    ["sonnet[1m]", "claude"],
    ["gpt-5.6-sol", "codex"],
    ["fake-model", "codex"],
  ])("%s belongs to %s", (id, family) => expect(familyOfModel(id)).toBe(family));

  it.each<[string, string, string | null, string]>([
    ["codex", "gpt-5.6-sol", null, "GPT-5.6-Sol"],
    ["codex", "gpt-6-nova", null, "GPT-6-Nova"],
    ["codex", "fake-model", "Fake", "fake-model"],
    ["claude", "claude-opus-4-8", null, "Opus 4.8"],
    ["claude", "claude-sonnet-5-1-1m", null, "Sonnet 5.1 1M"],
    ["claude", "claude-opus-5-0-1", null, "Opus 5.0.1"],
    ["claude", "sonnet[1m]", null, "Sonnet 4.6 1M"],
    ["claude", "custom", "My model", "My model"],
    ["claude", "claude-weird", "claude-weird", "claude-weird"],
  ])("%s %s (reported %s) shows %s", (family, id, reported, name) => expect(displayNameOf(family as "codex" | "claude", id, reported)).toBe(name));
});

describe("live models", () => {
  it("reads the answer's result data, drops reasoning-named models and reads snake_case keys", () => {
    const models = normalizeLiveModels({
      result: {
        data: [
          { model: "gpt-5.5", display_name: "GPT 5.5", is_default: true },
          { id: "o3-mini" },
          { id: "deep-reasoning" },
          "junk",
        ],
      },
    });
    expect(models.map((model) => [model.id, model.displayName, model.isDefault])).toEqual([["gpt-5.5", "GPT 5.5", true]]);
  });

  it("merges a live Codex list: catalogue entries first with the live default flag, extras last", () => {
    const merged = mergedModels("codex", [live("gpt-5.6-sol", { isDefault: false }), live("gpt-5.5"), live("gpt-5.6-terra"), live("gpt-5.6-luna"), live("gpt-5.2"), live("gpt-7-max")], "codex");
    expect(merged.map((model) => model.id)).toEqual(["gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.5", "gpt-5.2", "gpt-7-max"]);
    expect(merged[0].isDefault).toBe(false);
    expect(merged.at(-1)!.displayName).toBe("GPT-7-Max");
  });

  it("keeps the catalogue when nothing matches or the live list is of the other family", () => {
    expect(mergedModels("codex", [live("fake-model")], "codex")).toBe(CATALOGUE.codex);
    expect(mergedModels("claude", [live("gpt-5.5")], "codex")).toBe(CATALOGUE.claude);
  });

  it.each<[string, { userChoice: string | null; lastModelId: string | null }, string]>([
    ["the user's listed choice", { userChoice: "gpt-5.5", lastModelId: "gpt-5.2" }, "gpt-5.5"],
    ["the last model when listed", { userChoice: null, lastModelId: "gpt-5.2" }, "gpt-5.2"],
    ["the default when the last model is gone", { userChoice: "gone", lastModelId: "gpt-4" }, "gpt-5.6-sol"],
  ])("selects %s", (_, args, expected) => expect(chooseSelectedModel({ models: CATALOGUE.codex, previous: null, ...args })).toBe(expected));
});
