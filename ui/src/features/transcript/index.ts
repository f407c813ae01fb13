// What the rest of the page may use of the transcript: the view of a thread's items, and the pieces another
// read-only transcript (a cloud run) draws the same way: user and agent messages, work steps, the tool group
// with its kind icons, and the status line.
export { TranscriptView } from "./TranscriptView";
export { MessageRow, StatusLine, StepList } from "./MessageRows";
export type { SessionStats } from "./MessageRows";
export type { PullRequestRenderer } from "./rowContext";
export { KindIcon, ToolGroupFrame } from "./ToolRows";
export { withoutShellWrapper, type IconKind } from "./transcriptLayout";
