// What the rest of the page may use of the transcript: the view of a thread's items.
export { TranscriptView } from "./TranscriptView";
export type { SessionStats } from "./MessageRows";
export type { PullRequestRenderer } from "./rowContext";
