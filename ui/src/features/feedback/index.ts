// What the rest of the page may use of feedback: the dialog.
export { FeedbackDialog } from "./FeedbackDialog";
