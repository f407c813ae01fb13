// The accounts the product's GitHub App is installed on, and starting another installation in the
// system browser. Reloaded whenever the browser's return is announced.

import { useCallback, useEffect, useRef, useState } from "react";
import { getGithubAppInstallUrl, listGithubAppInstallations } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { isInsideShell, openUrl } from "../../bridge/shell";
import type { GitHubAppInstallation } from "../../bridge/types";
import { GITHUB_APP_ERROR_EVENT, GITHUB_APP_SUCCESS_EVENT } from "../account";

// The credential store's own errors (a D-Bus error name and all) say little to a user: name what is missing.
export function githubAppErrorText(text: string): string {
  if (text.startsWith("No Secret Service is running")) {
    return "Connected GitHub accounts are kept in the system keyring (such as GNOME Keyring), and no keyring is running in this session.";
  }
  if (text.startsWith("Secret Service error")) return "The system keyring could not be read, so connected GitHub accounts cannot be shown.";
  return text;
}

export interface GitHubAppInstallations {
  status: "idle" | "loading" | "ready";
  installations: GitHubAppInstallation[];
  error: string | null;
  isConnecting: boolean;
  refresh: () => Promise<void>;
  connectAccount: () => Promise<void>;
}

// "Organization", "Personal", the trimmed text, or "Account" for none.
export function accountTypeLabel(accountType: string | null | undefined): string {
  const trimmed = (accountType ?? "").trim();
  const lower = trimmed.toLowerCase();
  if (lower === "organization" || lower === "org") return "Organization";
  if (lower === "user") return "Personal";
  return trimmed || "Account";
}

export function useGitHubAppInstallations(enabled = true): GitHubAppInstallations {
  const [status, setStatus] = useState<GitHubAppInstallations["status"]>("idle");
  const [installations, setInstallations] = useState<GitHubAppInstallation[]>([]);
  const [error, setError] = useState<string | null>(null);
  const [isConnecting, setIsConnecting] = useState(false);
  const connecting = useRef(false);

  const refresh = useCallback(async () => {
    if (!isInsideShell()) {
      setInstallations([]);
      setError(null);
      setStatus("ready");
      return;
    }
    setStatus("loading");
    try {
      const list = await listGithubAppInstallations();
      setInstallations(Array.isArray(list) ? list : []);
      setError(null);
    } catch (failure) {
      setInstallations([]);
      setError(githubAppErrorText(errorText(failure)));
    }
    setStatus("ready");
  }, []);

  const connectAccount = useCallback(async () => {
    if (connecting.current) return;
    connecting.current = true;
    setIsConnecting(true);
    setError(null);
    try {
      await openUrl(await getGithubAppInstallUrl());
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      connecting.current = false;
      setIsConnecting(false);
    }
  }, []);

  useEffect(() => {
    if (!enabled) return undefined;
    void refresh();
    const reload = () => void refresh();
    window.addEventListener(GITHUB_APP_SUCCESS_EVENT, reload);
    window.addEventListener(GITHUB_APP_ERROR_EVENT, reload);
    return () => {
      window.removeEventListener(GITHUB_APP_SUCCESS_EVENT, reload);
      window.removeEventListener(GITHUB_APP_ERROR_EVENT, reload);
    };
  }, [enabled, refresh]);

  return { status, installations, error, isConnecting, refresh, connectAccount };
}
