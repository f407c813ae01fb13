// The first-run flow's decisions, kept pure: where it opens, which agent it preselects, and the connected
// GitHub accounts it lists.
import type { GitHubAppInstallation } from "../../bridge/types";
import type { SetupChecks } from "./useSetupChecks";

export type OnboardingAgent = "codex" | "claude";
export type OnboardingStep = "agents" | "github" | "repo";

export const STEPS: Array<{ id: OnboardingStep; title: string; description: string }> = [
  { id: "agents", title: "Coding agents", description: "Choose your preferred coding agent." },
  { id: "github", title: "Connect GitHub", description: "Install the Korvanth GitHub App for a better git related workflow." },
  { id: "repo", title: "Add a repository", description: "Optional — pick a local repo to start from, or skip for now." },
];

// Where the flow opens once the checks are in: the agents while neither is installed, or while both are (the later
// steps cannot finish before the user has chosen one), else GitHub while the App is missing, else the repository.
export function startStep(checks: SetupChecks): OnboardingStep {
  if (checks.codexInstalled === checks.claudeInstalled) return "agents";
  if (!checks.githubAppInstalled) return "github";
  return "repo";
}

function isInstalled(checks: SetupChecks, agent: OnboardingAgent): boolean {
  return agent === "codex" ? checks.codexInstalled : checks.claudeInstalled;
}

// The selection after new check results: a selected agent no longer installed is dropped; with none selected, the
// only installed agent is taken. With both installed the user chooses.
export function reconcileAgent(selected: OnboardingAgent | null, checks: SetupChecks): OnboardingAgent | null {
  if (selected && isInstalled(checks, selected)) return selected;
  if (checks.codexInstalled && !checks.claudeInstalled) return "codex";
  if (checks.claudeInstalled && !checks.codexInstalled) return "claude";
  return null;
}

export interface ConnectedAccount {
  login: string;
  isOrganization: boolean;
}

// One row per account: logins compared trimmed and in lower case, empty ones skipped, the first listing kept.
export function connectedAccounts(installations: GitHubAppInstallation[]): ConnectedAccount[] {
  const seen = new Set<string>();
  const out: ConnectedAccount[] = [];
  for (const installation of installations) {
    const login = (installation.accountLogin ?? "").trim();
    const key = login.toLowerCase();
    if (key === "" || seen.has(key)) continue;
    seen.add(key);
    out.push({ login, isOrganization: (installation.accountType ?? "").trim().toLowerCase() === "organization" });
  }
  return out;
}
