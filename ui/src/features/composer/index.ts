// What the rest of the page may use of the composer: the editor, its setup for a workbench, the choices
// a send carries, and the model catalogue's family rules.
export { Composer, type ComposerProps, type ReviewSlot } from "./Composer";
export { useComposerSetup, type ComposerSetup } from "./useComposerSetup";
export { useComposerChoice, type ComposerChoice } from "./useModelSelection";
export { familyOfThread, type LocalFamily } from "./models";
