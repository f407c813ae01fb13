// The help addresses the build sets (changelog, community chat, contact line), asked of the backend once per
// page; none until the answer comes, and none when the build sets none or the call fails.
import { useEffect, useState } from "react";
import { appHelpLinks, isInsideShell, type HelpLinks } from "../bridge/shell";

const NONE: HelpLinks = { changelog: null, community: null, contact: null };
let asked: Promise<HelpLinks> | null = null;

function helpLinks(): Promise<HelpLinks> {
  if (!isInsideShell()) return Promise.resolve(NONE);
  asked ??= appHelpLinks().then(
    (links) => ({ changelog: links?.changelog || null, community: links?.community || null, contact: links?.contact || null }),
    () => {
      asked = null;
      return NONE;
    },
  );
  return asked;
}

export function useHelpLinks(): HelpLinks {
  const [links, setLinks] = useState<HelpLinks>(NONE);
  useEffect(() => {
    let current = true;
    void helpLinks().then((answer) => current && setLinks(answer));
    return () => {
      current = false;
    };
  }, []);
  return links;
}
