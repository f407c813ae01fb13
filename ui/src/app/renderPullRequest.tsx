// The card of a pull request that an "opened pull request" step names, in a thread's transcript and in a
// cloud run's; one function, so rows do not redraw for it.
import { PullRequestCard } from "../features/pullRequests";
import type { PullRequestRenderer } from "../features/transcript";

export const renderPullRequest: PullRequestRenderer = (workspaceId, number, known) => <PullRequestCard workspaceId={workspaceId} number={number} known={known} />;
