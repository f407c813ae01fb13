// The account session as the page keeps it: markers and profiles in local storage (never a secret),
// the sign-in outcome events, and the account profile the settings view shows.

import { authHasRefreshToken, dbUserUpsert, getUserBilling, refreshKorvanthSession } from "../../bridge/commands";
import { readStorage, writeStorage } from "../../lib/storage";
import { textHash } from "../../lib/textHash";

export const ACCOUNT_KEYS = {
  refreshSession: "korvanth_workos_refresh_session",
  user: "korvanth_workos_user",
  profileCache: "korvanth_account_profile_cache",
  plan: "korvanth_user_plan",
  githubUser: "korvanth_github_user",
  githubToken: "korvanth_github_token",
} as const;

export const AUTH_SUCCESS_EVENT = "korvanth-auth-success";
export const AUTH_ERROR_EVENT = "korvanth-auth-error";
export const PLAN_UPDATED_EVENT = "korvanth-plan-updated";
// The GitHub App installation's return through the browser (deepLinks.ts announces it).
export const GITHUB_APP_SUCCESS_EVENT = "korvanth-github-app-success";
export const GITHUB_APP_ERROR_EVENT = "korvanth-github-app-error";

export interface AccountProfile {
  login: string;
  id: number;
  avatar_url: string;
  name?: string | null;
  email?: string | null;
}

export const PLACEHOLDER_PROFILE: AccountProfile = { login: "user", id: 0, avatar_url: "", name: null, email: null };

function parseJson(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

// The hash of an account id: the Java-style string hash, as a non-negative number.
export const accountIdHash = textHash;

export function isAccountProfile(value: unknown): value is AccountProfile {
  const record = value as Record<string, unknown> | null;
  return !!record && typeof record === "object" && typeof record.login === "string" && typeof record.id === "number";
}

export interface AccountUser {
  id: string;
  email: string | null;
  firstName: string | null;
  lastName: string | null;
  profilePictureUrl: string | null;
}

export function readAccountUser(value: unknown): AccountUser | null {
  const record = value as Record<string, unknown> | null;
  if (!record || typeof record !== "object" || typeof record.id !== "string") return null;
  const text = (member: unknown) => (typeof member === "string" ? member : null);
  return {
    id: record.id,
    email: text(record.email),
    firstName: text(record.firstName),
    lastName: text(record.lastName),
    profilePictureUrl: text(record.profilePictureUrl),
  };
}

export function profileFromAccountUser(user: AccountUser): AccountProfile {
  const emailLogin = user.email ? user.email.split("@")[0] : "";
  const names = [user.firstName, user.lastName].filter((part): part is string => !!part);
  return {
    login: emailLogin || user.firstName || user.id.slice(0, 8),
    id: accountIdHash(user.id),
    avatar_url: user.profilePictureUrl ?? "",
    name: names.length > 0 ? names.join(" ") : null,
    email: user.email,
  };
}

export function isSignedIn(): boolean {
  return readStorage(ACCOUNT_KEYS.refreshSession) === "1" || readStorage(ACCOUNT_KEYS.githubToken) !== null;
}

// Whether this computer is signed in to the account service (not only locally, without an account):
// cloud features need it.
export function hasAccountSession(): boolean {
  return readStorage(ACCOUNT_KEYS.refreshSession) === "1";
}

// Whether the account service may be asked for generated texts (branch names, commit messages, pull-request
// texts): its address is set and this computer holds a session. In local mode nothing is asked.
export function canAskAccountTexts(accountService: string | null | undefined): boolean {
  return typeof accountService === "string" && hasAccountSession();
}

export function storedAccountProfile(): AccountProfile | null {
  if (!hasAccountSession()) return null;
  const user = readAccountUser(parseJson(readStorage(ACCOUNT_KEYS.user)));
  return user ? profileFromAccountUser(user) : null;
}

export function currentProfile(): AccountProfile | null {
  const stored = storedAccountProfile();
  if (stored) return stored;
  const github = parseJson(readStorage(ACCOUNT_KEYS.githubUser));
  return isAccountProfile(github) ? github : null;
}

export function rememberSignedInProfile(profile: AccountProfile): void {
  writeStorage(ACCOUNT_KEYS.githubUser, JSON.stringify(profile));
  dbUserUpsert(String(profile.id)).catch(() => undefined);
}

// The token form of the account callback without a token worth keeping: signs in on this computer
// with the placeholder profile. Used when no account service is configured.
export function signInWithoutAccount(): AccountProfile {
  writeStorage(ACCOUNT_KEYS.githubToken, "1");
  rememberSignedInProfile(PLACEHOLDER_PROFILE);
  window.dispatchEvent(new CustomEvent(AUTH_SUCCESS_EVENT, { detail: PLACEHOLDER_PROFILE }));
  return PLACEHOLDER_PROFILE;
}

// The profile the settings view shows; never fails.
export async function loadAccountProfile(): Promise<AccountProfile | null> {
  let hasToken = false;
  try {
    hasToken = (await authHasRefreshToken()) === true;
  } catch {
    hasToken = false;
  }
  if (!hasToken && readStorage(ACCOUNT_KEYS.refreshSession) !== "1") return storedAccountProfile();
  try {
    const session = await refreshKorvanthSession();
    const user = isAccountProfile(session?.user) ? session.user : null;
    writeStorage(ACCOUNT_KEYS.profileCache, user ? JSON.stringify(user) : null);
    if (typeof session?.plan === "string" && session.plan !== "") announcePlan(normalizeAccountPlan(session.plan));
    return user;
  } catch {
    const cached = parseJson(readStorage(ACCOUNT_KEYS.profileCache));
    return isAccountProfile(cached) ? cached : storedAccountProfile();
  }
}

export type AccountPlan = "pro" | "hobby";

// "pro" only for exactly "pro"; anything else (a stored "free" included) is the hobby plan.
export function normalizeAccountPlan(plan: unknown): AccountPlan {
  return plan === "pro" ? "pro" : "hobby";
}

// Stores the plan and tells the page about it.
export function announcePlan(plan: AccountPlan): void {
  writeStorage(ACCOUNT_KEYS.plan, plan);
  window.dispatchEvent(new CustomEvent(PLAN_UPDATED_EVENT, { detail: plan }));
}

// The current plan: the billing answer, else the session's, else the stored one, else "hobby". Never fails.
export async function refreshAccountPlan(): Promise<AccountPlan> {
  for (const ask of [getUserBilling, refreshKorvanthSession]) {
    try {
      const plan = normalizeAccountPlan((await ask())?.plan);
      writeStorage(ACCOUNT_KEYS.plan, plan);
      return plan;
    } catch {
      // The next source answers instead.
    }
  }
  const stored = readStorage(ACCOUNT_KEYS.plan);
  return stored === null ? "hobby" : normalizeAccountPlan(stored);
}

export interface ParsedAuthCode {
  refreshToken: string;
  user: AccountUser | null;
}

// The refresh token (and user) a sign-in callback's "code" carries: a JSON string, a JSON object with
// `refreshToken` and `user`, or plain text; tried as received and then percent-decoded. A JSON reading of either
// form wins over plain text, so that a percent-encoded JSON code is read as JSON, not kept whole as a token.
export function parseAuthCallbackCode(code: string): ParsedAuthCode | null {
  const candidates = [code];
  try {
    const decoded = decodeURIComponent(code);
    if (decoded !== code) candidates.push(decoded);
  } catch {
    // Not percent-encoded text: only the code as received is tried.
  }
  let plainText: string | null = null;
  for (const candidate of candidates) {
    const trimmed = candidate.trim();
    if (trimmed === "") continue;
    let value: unknown;
    try {
      value = JSON.parse(trimmed);
    } catch {
      plainText ??= trimmed;
      continue;
    }
    if (typeof value === "string" && value !== "") return { refreshToken: value, user: null };
    const record = value as Record<string, unknown> | null;
    if (record && typeof record === "object" && typeof record.refreshToken === "string" && record.refreshToken !== "") {
      return { refreshToken: record.refreshToken, user: readAccountUser(record.user) };
    }
  }
  return plainText === null ? null : { refreshToken: plainText, user: null };
}
