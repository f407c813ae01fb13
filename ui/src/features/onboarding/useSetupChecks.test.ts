import { renderHook, waitFor } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { ACCOUNT_KEYS } from "../account";
import { clearStorage, writeStorage } from "../../lib/storage";

const isGithubAppInstalled = vi.fn(async () => true);

vi.mock("../../bridge/commands", () => ({
  isGhCliInstalled: async () => true,
  isCodexCliInstalled: async () => true,
  isClaudeCodeCliInstalled: async () => false,
  isGithubAppInstalled: () => isGithubAppInstalled(),
}));
vi.mock("../../bridge/shell", () => ({ isInsideShell: () => true }));

const { useSetupChecks } = await import("./useSetupChecks");

describe("the setup checks", () => {
  afterEach(() => {
    clearStorage();
    isGithubAppInstalled.mockClear();
  });

  it.each([
    { name: "ask nothing of the GitHub App without an account session", session: false, asked: 0, installed: false },
    { name: "look the GitHub App up with an account session", session: true, asked: 1, installed: true },
  ])("$name", async ({ session, asked, installed }) => {
    if (session) writeStorage(ACCOUNT_KEYS.refreshSession, "1");
    const { result } = renderHook(() => useSetupChecks());
    await waitFor(() => expect(result.current.status).toBe("ready"));
    expect(isGithubAppInstalled).toHaveBeenCalledTimes(asked);
    expect(result.current.checks).toEqual({ ghInstalled: true, codexInstalled: true, claudeInstalled: false, githubAppInstalled: installed });
  });
});
