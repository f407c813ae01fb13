// The web sign-in's pending state and the URLs of the "korvanth:" scheme that come back from the system browser:
// the account sign-in return, the GitHub App installation return and the plan purchase return.
//
// A sign-in return is taken only while a sign-in started from this page waits, and only when it carries that
// sign-in's random `state`: any other "korvanth://auth/callback" (a link on a web page, a second tab's sign-in,
// a replay) changes nothing, so nobody can sign this page in to an account of their choosing.

import { authStoreRefreshToken } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { setWindowFocus } from "../../bridge/shell";
import {
  ACCOUNT_KEYS,
  announcePlan,
  AUTH_ERROR_EVENT,
  AUTH_SUCCESS_EVENT,
  GITHUB_APP_ERROR_EVENT,
  GITHUB_APP_SUCCESS_EVENT,
  normalizeAccountPlan,
  parseAuthCallbackCode,
  PLACEHOLDER_PROFILE,
  profileFromAccountUser,
  refreshAccountPlan,
  rememberSignedInProfile,
  storedAccountProfile,
  type AccountProfile,
} from "./accountSession";
import { writeStorage } from "../../lib/storage";

let pendingState: string | null = null;

// A fresh random state for a sign-in about to start; it replaces any earlier one.
export function beginSignIn(): string {
  const bytes = new Uint8Array(32);
  crypto.getRandomValues(bytes);
  pendingState = Array.from(bytes, (byte) => byte.toString(16).padStart(2, "0")).join("");
  return pendingState;
}

// Abandons the waiting sign-in: a later return for it is ignored.
export function cancelSignIn(): void {
  pendingState = null;
}

export function isSignInPending(): boolean {
  return pendingState !== null;
}

// The web sign-in page for `state` on the account service at `site`.
export function signInPageUrl(site: string, state: string): string {
  return `${site}/api/auth/github?desktop=true&state=${encodeURIComponent(state)}`;
}

function announce(name: string, detail: unknown): void {
  window.dispatchEvent(new CustomEvent(name, { detail }));
}

function nonEmpty(query: URLSearchParams, key: string): string | null {
  const value = query.get(key);
  return value === null || value === "" ? null : value;
}

// Dispatches one URL of the scheme; anything that is not one of its three returns is ignored. Answers when the
// URL's handling (the sign-in's hand-over of its token above all) is done.
export async function handleDeepLink(text: string): Promise<void> {
  let url: URL;
  try {
    url = new URL(text);
  } catch {
    return;
  }
  if (url.protocol !== "korvanth:") return;
  const host = url.hostname;
  const path = url.pathname;
  if ((host === "subscribe" && path === "/complete") || text.includes("subscribe/complete")) {
    announcePlan(normalizeAccountPlan(url.searchParams.get("plan")));
    void refreshAccountPlan().then(announcePlan);
    setWindowFocus();
    return;
  }
  if ((host === "github-app" && path === "/callback") || (text.includes("github-app") && text.includes("callback"))) {
    handleGitHubAppReturn(url.searchParams);
    setWindowFocus();
    return;
  }
  if ((host === "auth" && path === "/callback") || (text.includes("auth") && text.includes("callback"))) {
    await handleAccountCallback(url.searchParams);
  }
}

function handleGitHubAppReturn(query: URLSearchParams): void {
  if ((query.get("status") ?? "error") === "success") {
    const detail: { account?: string; installationId?: string } = {};
    const account = query.get("account");
    const installationId = query.get("installation_id");
    if (account !== null) detail.account = account;
    if (installationId !== null) detail.installationId = installationId;
    announce(GITHUB_APP_SUCCESS_EVENT, detail);
  } else {
    announce(GITHUB_APP_ERROR_EVENT, nonEmpty(query, "reason") ?? "install_failed");
  }
}

async function handleAccountCallback(query: URLSearchParams): Promise<void> {
  if (pendingState === null || query.get("state") !== pendingState) return;
  pendingState = null;
  const error = query.get("error");
  if (error !== null) {
    announce(AUTH_ERROR_EVENT, nonEmpty(query, "error_description") ?? error);
    return;
  }
  try {
    const profile = await signInFromCallback(query);
    if (profile === null) return;
    announce(AUTH_SUCCESS_EVENT, profile);
    void refreshAccountPlan().then(announcePlan);
    setWindowFocus();
  } catch (failure) {
    announce(AUTH_ERROR_EVENT, errorText(failure));
  }
}

// The signed-in profile, or null after announcing why the callback could not sign in.
async function signInFromCallback(query: URLSearchParams): Promise<AccountProfile | null> {
  const code = nonEmpty(query, "code");
  if (code !== null) {
    const parsed = parseAuthCallbackCode(code);
    if (!parsed) {
      announce(AUTH_ERROR_EVENT, "Invalid refresh token in callback");
      return null;
    }
    await authStoreRefreshToken(parsed.refreshToken);
    writeStorage(ACCOUNT_KEYS.refreshSession, "1");
    if (parsed.user) {
      writeStorage(ACCOUNT_KEYS.user, JSON.stringify(parsed.user));
      const profile = profileFromAccountUser(parsed.user);
      rememberSignedInProfile(profile);
      return profile;
    }
    return storedAccountProfile() ?? PLACEHOLDER_PROFILE;
  }
  if (nonEmpty(query, "token") !== null) {
    // The GitHub token itself is used by nothing after sign-in, so only the fact is kept.
    writeStorage(ACCOUNT_KEYS.githubToken, "1");
    rememberSignedInProfile(PLACEHOLDER_PROFILE);
    return PLACEHOLDER_PROFILE;
  }
  announce(AUTH_ERROR_EVENT, "No code or token in callback");
  return null;
}
