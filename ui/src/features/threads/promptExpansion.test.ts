import { describe, expect, it } from "vitest";
import { expandCustomPrompt, normalizePromptList, tokenizeArguments } from "./promptExpansion";

const prompts = [
  { name: "review", path: "/p/review.md", content: "Review $FILE in $MODE mode ($$FILE stays)" },
  { name: "pair", path: "/p/pair.md", content: "$1 and $2" },
  { name: "all", path: "/p/all.md", content: "Do: $ARGUMENTS; cost $$1 or $0" },
];
const expand = (text: string) => expandCustomPrompt(text, prompts);

describe("prompt expansion", () => {
  it.each<[string, unknown]>([
    ['/prompts:review FILE=a.ts MODE="very strict"', { expanded: "Review a.ts in very strict mode ($$FILE stays)" }],
    ["/prompts:review FILE=a.ts", { error: "Missing required args for /prompts:review: MODE. Provide as key=value (quote values with spaces)." }],
    [
      "/prompts:review word",
      { error: "Could not parse /prompts:review: expected key=value but found 'word'. Wrap values in double quotes if they contain spaces." },
    ],
    ["/prompts:review =x", { error: "Could not parse /prompts:review: expected a name before '=' in '=x'." }],
    ["/prompts:pair one", { expanded: "one and " }],
    ["/prompts:pair \u201Cone two\u201D three", { expanded: "one two and three" }],
    ["/prompts:all a  b", { expanded: "Do: a b; cost $$1 or $0" }],
    ["/prompts:", null],
    ["/prompts:unknown x", null],
    ["/review", null],
    ["plain text", null],
  ])("%s", (text, expected) => expect(expand(text)).toEqual(expected));

  it("tokenises quotes and escapes", () => {
    expect(tokenizeArguments(`a 'b "c' "d 'e" f\\ g h\\`)).toEqual(["a", 'b "c', "d 'e", "f g", "h\\"]);
  });

  it("reads the prompt list from any answer shape", () => {
    const entry = { name: "x", path: "p", content: "c", argument_hint: "h", scope: "other" };
    for (const answer of [[entry], { prompts: [entry] }, { result: { prompts: [entry] } }, { result: [entry] }]) {
      expect(normalizePromptList(answer)).toEqual([{ name: "x", path: "p", content: "c", argumentHint: "h" }]);
    }
    expect(normalizePromptList([{ name: "", content: "c" }])).toEqual([]);
  });
});
