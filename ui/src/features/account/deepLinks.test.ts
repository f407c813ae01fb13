import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { ACCOUNT_KEYS, AUTH_ERROR_EVENT, AUTH_SUCCESS_EVENT } from "./accountSession";
import { beginSignIn, cancelSignIn, handleDeepLink, isSignInPending, signInPageUrl } from "./deepLinks";
import { clearStorage, readStorage, storedEntries } from "../../lib/storage";

// The backend as the page reaches it: every command answers null, and each call is recorded with its arguments.
const calls: Array<{ command: string; args: unknown }> = [];
const events: Array<{ name: string; detail: unknown }> = [];
const record = (event: Event) => events.push({ name: event.type, detail: (event as CustomEvent).detail });

beforeAll(() => {
  window.__KORVANTH_TOKEN__ = "0".repeat(64);
});

beforeEach(() => {
  calls.length = 0;
  events.length = 0;
  clearStorage();
  cancelSignIn();
  vi.stubGlobal(
    "fetch",
    vi.fn(async (url: string, init?: RequestInit) => {
      calls.push({ command: decodeURIComponent(url.slice(url.lastIndexOf("/") + 1)), args: JSON.parse(String(init?.body ?? "{}")) });
      return new Response("null");
    }),
  );
  for (const name of [AUTH_SUCCESS_EVENT, AUTH_ERROR_EVENT, "korvanth-github-app-error", "korvanth-github-app-success"]) {
    window.addEventListener(name, record);
  }
});

afterEach(() => {
  for (const name of [AUTH_SUCCESS_EVENT, AUTH_ERROR_EVENT, "korvanth-github-app-error", "korvanth-github-app-success"]) {
    window.removeEventListener(name, record);
  }
});

const callback = (query: Record<string, string>) => `korvanth://auth/callback?${new URLSearchParams(query)}`;
const stored = () => calls.filter((call) => call.command === "auth_store_refresh_token");

describe("an account callback", () => {
  it("signs in only with the state of the sign-in this page started, once", async () => {
    const state = beginSignIn();
    expect(state).toMatch(/^[0-9a-f]{64}$/);
    expect(beginSignIn()).not.toBe(state);
    const current = beginSignIn();
    const code = JSON.stringify({ refreshToken: "rt-9", user: { id: "u1", email: "ann@example.com" } });

    await handleDeepLink(callback({ code, state }));
    expect(stored()).toEqual([]);
    expect(isSignInPending()).toBe(true);

    await handleDeepLink(callback({ code, state: current }));
    expect(stored()).toEqual([{ command: "auth_store_refresh_token", args: { refreshToken: "rt-9" } }]);
    expect(readStorage(ACCOUNT_KEYS.refreshSession)).toBe("1");
    expect(events).toEqual([{ name: AUTH_SUCCESS_EVENT, detail: expect.objectContaining({ login: "ann" }) }]);
    expect(isSignInPending()).toBe(false);

    await handleDeepLink(callback({ code: "rt-replayed", state: current }));
    expect(stored()).toHaveLength(1);
  });

  it.each([
    { name: "no sign-in pending", start: false, query: (_: string) => ({ code: "rt-x" }) },
    { name: "no state", start: true, query: (_: string) => ({ code: "rt-x" }) },
    { name: "another state", start: true, query: (_: string) => ({ code: "rt-x", state: "f".repeat(64) }) },
    { name: "an error with another state", start: true, query: (_: string) => ({ error: "access_denied", state: "nope" }) },
    { name: "an error with no sign-in pending", start: false, query: (_: string) => ({ error: "access_denied" }) },
    { name: "a cancelled sign-in's state", start: true, query: (state: string) => (cancelSignIn(), { code: "rt-x", state }) },
  ])("changes nothing with $name", async ({ start, query }) => {
    const state = start ? beginSignIn() : "";
    await handleDeepLink(callback(query(state)));
    expect(calls).toEqual([]);
    expect(events).toEqual([]);
    expect(storedEntries()).toEqual({});
  });

  it.each<{ query: Record<string, string>; text: string }>([
    { query: { error: "access_denied", error_description: "The user said no" }, text: "The user said no" },
    { query: { error: "access_denied", error_description: "" }, text: "access_denied" },
    { query: { code: "" }, text: "No code or token in callback" },
    { query: { code: "   " }, text: "Invalid refresh token in callback" },
    { query: { code: JSON.stringify({ refreshToken: "" }) }, text: "Invalid refresh token in callback" },
  ])("with the pending state reports $text", async ({ query, text }) => {
    const state = beginSignIn();
    await handleDeepLink(callback({ ...query, state }));
    expect(events).toEqual([{ name: AUTH_ERROR_EVENT, detail: text }]);
    expect(stored()).toEqual([]);
    expect(readStorage(ACCOUNT_KEYS.refreshSession)).toBeNull();
  });

  it("of the token form keeps only the fact, never the token", async () => {
    const state = beginSignIn();
    await handleDeepLink(callback({ token: "gho_secret", state }));
    expect(readStorage(ACCOUNT_KEYS.githubToken)).toBe("1");
    expect(JSON.stringify(storedEntries())).not.toContain("gho_secret");
    expect(events.map((event) => event.name)).toEqual([AUTH_SUCCESS_EVENT]);
  });
});

describe("the GitHub App return", () => {
  it.each([
    { query: "status=success&account=octo&installation_id=5", name: "korvanth-github-app-success", detail: { account: "octo", installationId: "5" } },
    { query: "status=success", name: "korvanth-github-app-success", detail: {} },
    { query: "account=octo", name: "korvanth-github-app-error", detail: "install_failed" },
    { query: "status=failed&reason=denied", name: "korvanth-github-app-error", detail: "denied" },
  ])("$query announces $name", async ({ query, name, detail }) => {
    await handleDeepLink(`korvanth://github-app/callback?${query}`);
    expect(events).toEqual([{ name, detail }]);
  });
});

it("asks the account service's sign-in page with the state", () => {
  expect(signInPageUrl("http://127.0.0.1:9", "ab")).toBe("http://127.0.0.1:9/api/auth/github?desktop=true&state=ab");
});
