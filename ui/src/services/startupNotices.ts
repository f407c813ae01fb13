// Tells the user, once, what the program had to repair when it started: each notice stays on screen until it
// is closed, since it names a file the user may want to keep. The backend answers the notices once, so the page
// asks once per load.
import { useEffect } from "react";
import { appNotices } from "../bridge/shell";
import { toast } from "./toaster";

let asked = false;

export function useStartupNotices(ready: boolean) {
  useEffect(() => {
    if (!ready || asked) return;
    asked = true;
    appNotices()
      .then((texts) => {
        for (const text of texts) toast.warning(text, { duration: Infinity, closeButton: true });
      })
      .catch(() => {
        asked = false;
      });
  }, [ready]);
}
