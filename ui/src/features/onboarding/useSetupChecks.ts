// Which tools are installed: the GitHub CLI, the Codex CLI, the Claude Code CLI and the GitHub App.
// Feeds onboarding and the settings view's "Installed" marks.

import { useCallback, useEffect, useState } from "react";
import { isClaudeCodeCliInstalled, isCodexCliInstalled, isGhCliInstalled, isGithubAppInstalled } from "../../bridge/commands";
import { isInsideShell } from "../../bridge/shell";
import { GITHUB_APP_ERROR_EVENT, GITHUB_APP_SUCCESS_EVENT, hasAccountSession } from "../account";

export interface SetupChecks {
  ghInstalled: boolean;
  codexInstalled: boolean;
  claudeInstalled: boolean;
  githubAppInstalled: boolean;
}

export type SetupStatus = "idle" | "loading" | "ready";

const NONE: SetupChecks = { ghInstalled: false, codexInstalled: false, claudeInstalled: false, githubAppInstalled: false };

export function useSetupChecks(): { checks: SetupChecks; status: SetupStatus; refresh: () => Promise<void> } {
  const [checks, setChecks] = useState<SetupChecks>(NONE);
  const [status, setStatus] = useState<SetupStatus>("idle");

  const refresh = useCallback(async () => {
    if (!isInsideShell()) {
      setChecks({ ghInstalled: true, codexInstalled: true, claudeInstalled: false, githubAppInstalled: true });
      setStatus("ready");
      return;
    }
    setStatus("loading");
    // The App is looked up through the account session; without one (local mode) nothing is asked.
    const app = hasAccountSession()
      ? isGithubAppInstalled().then(
          (installed) => installed === true,
          () => false,
        )
      : Promise.resolve(false);
    try {
      const [gh, codex, claude, githubApp] = await Promise.all([isGhCliInstalled(), isCodexCliInstalled(), isClaudeCodeCliInstalled(), app]);
      setChecks({ ghInstalled: gh === true, codexInstalled: codex === true, claudeInstalled: claude === true, githubAppInstalled: githubApp });
    } catch {
      setChecks(NONE);
    }
    setStatus("ready");
  }, []);

  useEffect(() => {
    void refresh();
    const onSuccess = () => {
      setChecks((current) => ({ ...current, githubAppInstalled: true }));
      void refresh();
    };
    const onError = () => void refresh();
    window.addEventListener(GITHUB_APP_SUCCESS_EVENT, onSuccess);
    window.addEventListener(GITHUB_APP_ERROR_EVENT, onError);
    return () => {
      window.removeEventListener(GITHUB_APP_SUCCESS_EVENT, onSuccess);
      window.removeEventListener(GITHUB_APP_ERROR_EVENT, onError);
    };
  }, [refresh]);

  return { checks, status, refresh };
}
