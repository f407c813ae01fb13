// What the rest of the page may use of pull requests: the records, the raise flow with its dialog, and
// the controls and card that show a pull request.
export { PullRequestActions, PullRequestCard } from "./PullRequestControls";
export { usePullRequestFlow } from "./usePullRequestFlow";
export { usePullRequests } from "./usePullRequests";
