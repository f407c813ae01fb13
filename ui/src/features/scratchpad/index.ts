// What the rest of the page may use of the scratchpad: its panel and the hook behind it.
export { ScratchpadPanel } from "./ScratchpadPanel";
export { useScratchpad } from "./useScratchpad";
