// Start-up repairs the user must hear of (a damaged database moved aside, naming the copy) are shown
// once as toasts that stay until closed: the repair changed what the user will see, so it must not pass
// unnoticed in a log.
import { useEffect } from "react";
import { isInsideShell, takeStartupNotices } from "../bridge/shell";
import { toast } from "./toaster";

export async function showStartupNotices(): Promise<void> {
  let texts: string[];
  try {
    texts = await takeStartupNotices();
  } catch (error) {
    console.warn("[notices] could not be read:", error);
    return;
  }
  for (const [index, text] of texts.entries()) toast.warning(text, { id: `startup-notice-${index}`, duration: Infinity, closeButton: true });
}

export function useStartupNotices() {
  useEffect(() => {
    if (isInsideShell()) void showStartupNotices();
  }, []);
}
