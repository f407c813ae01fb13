import { describe, expect, it } from "vitest";
import { connectedAccounts, reconcileAgent, startStep } from "./onboardingModel";

const checks = (codex: boolean, claude: boolean, app: boolean) => ({
  ghInstalled: false,
  codexInstalled: codex,
  claudeInstalled: claude,
  githubAppInstalled: app,
});

describe("onboarding", () => {
  it.each([
    { c: checks(false, false, true), step: "agents", agent: null },
    { c: checks(true, false, false), step: "github", agent: "codex" },
    { c: checks(false, true, true), step: "repo", agent: "claude" },
    { c: checks(true, true, true), step: "agents", agent: null },
  ])("opens on $step and selects $agent", ({ c, step, agent }) => {
    expect(startStep(c)).toBe(step);
    expect(reconcileAgent(null, c)).toBe(agent);
  });

  it("keeps a selection that is still installed and drops one that is not", () => {
    expect(reconcileAgent("claude", checks(true, true, false))).toBe("claude");
    expect(reconcileAgent("claude", checks(true, false, false))).toBe("codex");
    expect(reconcileAgent("codex", checks(false, false, false))).toBeNull();
  });

  it("lists each connected account once, whatever its letter case, and skips empty logins", () => {
    const installation = (accountLogin: string, accountType: string) => ({ id: accountLogin, installationId: 1, accountLogin, accountType, projectId: null });
    expect(
      connectedAccounts([installation("Octo", "Organization"), installation(" octo ", "User"), installation("  ", "User"), installation("ann", "user")]),
    ).toEqual([
      { login: "Octo", isOrganization: true },
      { login: "ann", isOrganization: false },
    ]);
  });
});
