// What the rest of the page may use of the review: its pane (the diff viewer inside loads on first use,
// so it is never exported here), the line comments with their chips, and the comment block's format.
export { ReviewPane } from "./ReviewPane";
export { CommentChips } from "./CommentChips";
export { useLineComments } from "./useLineComments";
export { commentBlock, isReviewCommentMessage, messageWithComments, patchStats, type LineComment } from "./lineComments";
export type { DiffStyle } from "./GitDiffViewer";
