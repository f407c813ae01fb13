import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { isInsideShell, resolveBridgeToken, TOKEN_STORAGE_KEY } from "./token";

const A = "a".repeat(64);
const B = "b".repeat(64);
const C = "c".repeat(64);

describe("resolveBridgeToken", () => {
  beforeEach(() => {
    sessionStorage.clear();
    delete window.__KORVANTH_TOKEN__;
    history.replaceState(null, "", "/index.html");
  });
  afterEach(() => {
    delete window.__KORVANTH_TOKEN__;
  });

  it.each([
    { name: "injected global wins over fragment and storage", injected: A, hash: `#token=${B}`, stored: C, want: A },
    { name: "fragment wins over storage", injected: undefined, hash: `#token=${B}`, stored: C, want: B },
    { name: "storage serves a reload", injected: undefined, hash: "", stored: C, want: C },
    { name: "nothing anywhere", injected: undefined, hash: "", stored: null, want: null },
    { name: "malformed fragment token is ignored", injected: undefined, hash: "#token=xyz", stored: C, want: C },
    { name: "upper-case hex is not a token", injected: "A".repeat(64), hash: "", stored: null, want: null },
  ])("$name", ({ injected, hash, stored, want }) => {
    if (injected !== undefined) window.__KORVANTH_TOKEN__ = injected;
    if (stored) sessionStorage.setItem(TOKEN_STORAGE_KEY, stored);
    history.replaceState(null, "", `/index.html${hash}`);
    expect(resolveBridgeToken(window)).toBe(want);
    expect(window.location.hash).not.toContain("token=");
  });

  it("moves a fragment token into sessionStorage and keeps the rest of the address", () => {
    history.replaceState(null, "", `/index.html?window=about#token=${B}&panel=git`);
    expect(resolveBridgeToken(window)).toBe(B);
    expect(sessionStorage.getItem(TOKEN_STORAGE_KEY)).toBe(B);
    expect(window.location.search).toBe("?window=about");
    expect(window.location.hash).toBe("#panel=git");
  });

  it.each([
    { name: "a page without a token is outside the program", setup: () => undefined, inside: false },
    { name: "the desktop window injects its token", setup: () => (window.__KORVANTH_TOKEN__ = A), inside: true },
    { name: "a browser tab keeps the printed token", setup: () => sessionStorage.setItem(TOKEN_STORAGE_KEY, B), inside: true },
    { name: "a malformed kept token does not count", setup: () => sessionStorage.setItem(TOKEN_STORAGE_KEY, "x"), inside: false },
  ])("$name", ({ setup, inside }) => {
    setup();
    expect(isInsideShell(window)).toBe(inside);
  });
});
