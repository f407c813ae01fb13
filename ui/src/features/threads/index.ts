// What the rest of the page may use of the thread layer: the provider and its hooks, the item model and
// the state's parts views read, the views the thread layer draws, and the stored history's helpers.
export { ThreadsProvider, useActiveThreadId, useAppServerEvents, useThreadActions, useThreadEvent, useThreadState, type ThreadActions } from "./ThreadsProvider";
export type { PullRequestRaise, ThreadStoreEvents } from "./threadStore";
export { approvalKey, firstChangedIndex, statusOf, type LastAgentMessage, type ThreadState, type ThreadStatus, type ThreadSummary } from "./threadReducer";
export type { ItemSeq } from "./itemList";
export { valueText, type MessageItem, type ReasoningItem, type ThreadItem, type ToolItem } from "./threadItems";
export type { WorkStep } from "./threadLifecycle";
export { threadKey } from "./threadLocalMaps";
export { useCustomPrompts } from "./useCustomPrompts";
export { readBranchHistory } from "./branchHistory";
export { sessionIdsFromBranchHistory } from "./history";
export { CLAUDE_KEY_MISSING } from "./threadAnswers";
export { ApprovalBar } from "./ApprovalBar";
export { ConnectionBanner, GoneNotice, RestartNotice } from "./ConnectionBanner";
export { PlanPanel, planHasContent } from "./PlanPanel";
export { ThreadTabs } from "./ThreadTabs";
