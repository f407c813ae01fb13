import { describe, expect, it } from "vitest";
import { readPlanModeFlags } from "./useModelSelection";

describe("stored plan-mode flags", () => {
  it.each<[string | null, Record<string, boolean>]>([
    ['{"t1": "1", "t2": 1, "t3": true, "t4": false, " ": true, "t5": "yes"}', { t1: true, t2: true, t3: true }],
    ["[1, 2]", {}],
    ["not json", {}],
    [null, {}],
  ])("%s reads as %j", (raw, flags) => expect(readPlanModeFlags(raw)).toEqual(flags));
});
