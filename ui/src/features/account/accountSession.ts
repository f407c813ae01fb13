// The account session as the page keeps it: markers and profiles in local storage (never a secret),
// the sign-in outcome events, and the account profile the settings view shows.

import { authHasRefreshToken, dbUserUpsert, refreshKorvanthSession } from "../../bridge/commands";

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

export interface AccountProfile {
  login: string;
  id: number;
  avatar_url: string;
  name?: string | null;
  email?: string | null;
}

export const PLACEHOLDER_PROFILE: AccountProfile = { login: "user", id: 0, avatar_url: "", name: null, email: null };

export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStorage(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // Storage failures are ignored: the marker is only a hint for the next start.
  }
}

function parseJson(text: string | null): unknown {
  if (text === null) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function isAccountProfile(value: unknown): value is AccountProfile {
  const record = value as Record<string, unknown> | null;
  return !!record && typeof record === "object" && typeof record.login === "string" && typeof record.id === "number";
}

// Java-style string hash of the account id, as a non-negative number.
export function accountIdHash(id: string): number {
  let hash = 0;
  for (let i = 0; i < id.length; i += 1) hash = (Math.imul(31, hash) + id.charCodeAt(i)) | 0;
  return Math.abs(hash);
}

interface AccountUser {
  id: string;
  email: string | null;
  firstName: string | null;
  lastName: string | null;
  profilePictureUrl: string | null;
}

function readAccountUser(value: unknown): AccountUser | null {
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
    if (typeof session?.plan === "string" && session.plan !== "") {
      const plan = session.plan === "pro" ? "pro" : "hobby";
      writeStorage(ACCOUNT_KEYS.plan, plan);
      window.dispatchEvent(new CustomEvent("korvanth-plan-updated", { detail: plan }));
    }
    return user;
  } catch {
    const cached = parseJson(readStorage(ACCOUNT_KEYS.profileCache));
    return isAccountProfile(cached) ? cached : storedAccountProfile();
  }
}
