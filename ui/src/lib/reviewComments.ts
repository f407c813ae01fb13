// The review-comment messages the page sends an agent: the code review's line comments and a pull
// request's review comments, each a Markdown block naming the file and line. The transcript shows such a
// message folded, with its HTML comments removed; the review recognises one it sent.

export function carriesReviewComments(value: string): boolean {
  const trimmed = value.trim();
  if (trimmed.startsWith("Please address these code review comments on the current changes:")) return true;
  if (trimmed.startsWith("Please address these new pull request review comments:")) return true;
  if (/^###.*`[^`]+`.*\(Lines? \d/m.test(value)) return true;
  const firstLine = trimmed.split("\n")[0] ?? "";
  return /^\S.* \(Lines? \d/.test(firstLine);
}

// Review and pull-request comment bodies: HTML comments removed, three or more line breaks made two.
export function cleanCommentHtml(value: string): string {
  return value.replace(/<!--[\s\S]*?-->/g, "").replace(/\n{3,}/g, "\n\n");
}
