// What the rest of the page may use of dictation: the hold-to-talk hook, its feedback under the text and
// the insertion of a transcript at the cursor.
export { useDictation, type Dictation } from "./useDictation";
export { DictationFeedback } from "./DictationFeedback";
export { insertTranscript } from "./dictationModel";
