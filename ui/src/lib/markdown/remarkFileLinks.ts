// A Markdown tree step: file paths and "@" mentions in plain text become "codex-file:" links whose
// visible text is the text as written. Text inside links and code is left alone.
import type { Link, Parent, Root, Text } from "mdast";
import { fileLinkUrl, linkFilePaths } from "./messageText";

function rewrite(parent: Parent) {
  const children: Parent["children"] = [];
  let changed = false;
  for (const child of parent.children) {
    if (child.type === "text") {
      const pieces = linkFilePaths(child.value);
      if (pieces.length === 1 && !("path" in pieces[0])) {
        children.push(child);
        continue;
      }
      changed = true;
      for (const piece of pieces) {
        if ("path" in piece) {
          const link: Link = { type: "link", url: fileLinkUrl(piece.path), children: [{ type: "text", value: piece.text } satisfies Text] };
          children.push(link);
        } else {
          children.push({ type: "text", value: piece.text } satisfies Text);
        }
      }
      continue;
    }
    if (child.type !== "link" && child.type !== "linkReference" && "children" in child) rewrite(child as Parent);
    children.push(child);
  }
  if (changed) parent.children = children;
}

export function remarkFileLinks() {
  return (tree: Root) => rewrite(tree);
}
