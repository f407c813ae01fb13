// What the git panel's controls do: stage, unstage and discard files (useGitFileActions.ts; a discard asks
// first and names what is lost), commit, commit and push, push (useGitCommits.ts). Flags and errors belong to
// the workspace the action started on; results are applied only while that workspace is still active.
import { useRef } from "react";
import { gitActionContext, type GitActionInputs } from "./gitActionContext";
import { useGitCommits } from "./useGitCommits";
import { useGitFileActions } from "./useGitFileActions";

export type { GitActionInputs } from "./gitActionContext";

export function useGitActions(inputs: GitActionInputs) {
  const latest = useRef(inputs);
  latest.current = inputs;
  const context = gitActionContext(latest);
  const files = useGitFileActions(context);
  const commits = useGitCommits(context);
  return { ...files, ...commits };
}
