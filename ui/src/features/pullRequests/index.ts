// What the rest of the page may use of pull requests: the records, the raise flow with its dialog, and
// the controls, card and change summary that show a pull request.
export { ChangeSummary, PullRequestActions, PullRequestCard } from "./PullRequestControls";
export { usePullRequestFlow } from "./usePullRequestFlow";
export { usePullRequests, type MergeMethod } from "./usePullRequests";
