import { beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { ACCOUNT_KEYS, accountIdHash, loadAccountProfile, parseAuthCallbackCode, profileFromAccountUser } from "./accountSession";
import { clearStorage, readStorage } from "../../lib/storage";

const USER = { login: "octo", id: 7, avatar_url: "" };

// The backend as the page reaches it: each command's answer by name, and the names asked for.
const asked: string[] = [];
function backend(hasToken: boolean) {
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string) => {
      const command = decodeURIComponent(url.slice(url.lastIndexOf("/") + 1));
      asked.push(command);
      const answers: Record<string, unknown> = {
        auth_has_refresh_token: hasToken,
        auth_get_refresh_token: "rt-secret",
        refresh_korvanth_session: { user: USER, plan: "pro" },
      };
      return command in answers ? new Response(JSON.stringify(answers[command])) : new Response("unknown command", { status: 404 });
    }),
  );
}

beforeAll(() => {
  window.__KORVANTH_TOKEN__ = "0".repeat(64);
});

beforeEach(() => {
  asked.length = 0;
  clearStorage();
});

describe("the account profile", () => {
  it.each([
    { hasToken: true, profile: USER, refreshed: true },
    { hasToken: false, profile: null, refreshed: false },
  ])("asks only whether a refresh token exists (stored: $hasToken)", async ({ hasToken, profile, refreshed }) => {
    backend(hasToken);
    expect(await loadAccountProfile()).toStrictEqual(profile);
    expect(asked[0]).toBe("auth_has_refresh_token");
    expect(asked).not.toContain("auth_get_refresh_token");
    expect(asked.includes("refresh_korvanth_session")).toBe(refreshed);
    if (refreshed) expect(readStorage(ACCOUNT_KEYS.plan)).toBe("pro");
  });
});

describe("the sign-in callback's code", () => {
  const user = { id: "user_01", email: "ann@example.com", firstName: "Ann", lastName: null };
  const json = JSON.stringify({ refreshToken: "rt-1", user });
  it.each([
    { code: json, token: "rt-1", login: "ann" },
    { code: encodeURIComponent(json), token: "rt-1", login: "ann" },
    { code: "  plain-token \n", token: "plain-token", login: null },
    { code: JSON.stringify("quoted"), token: "quoted", login: null },
    { code: JSON.stringify({ refreshToken: "rt-2", user: { email: "x@y" } }), token: "rt-2", login: null },
  ])("$code gives the refresh token $token", ({ code, token, login }) => {
    const parsed = parseAuthCallbackCode(code);
    expect(parsed?.refreshToken).toBe(token);
    expect(parsed?.user ? profileFromAccountUser(parsed.user).login : null).toBe(login);
  });

  it.each(["   ", JSON.stringify({ refreshToken: "" }), "42", JSON.stringify({ user })])("%s gives no token", (code) => {
    expect(parseAuthCallbackCode(code)).toBeNull();
  });

  it("hashes the account id as the profile id", () => {
    expect(accountIdHash("abc")).toBe(96354);
  });
});
