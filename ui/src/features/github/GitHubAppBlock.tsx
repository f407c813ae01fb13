// The Account section's view of the GitHub App: connected accounts and a button to add one.
import { Building2, User } from "lucide-react";
import { isInsideShell } from "../../bridge/shell";
import { Button } from "../../components/Button";
import { Skeleton } from "../../components/Card";
import { useAccountService } from "../account";
import { accountTypeLabel, useGitHubAppInstallations } from "./useGitHubAppInstallations";

export function GitHubAppBlock() {
  const service = useAccountService();
  const app = useGitHubAppInstallations(typeof service === "string");
  if (!isInsideShell()) return null;
  if (service === null) {
    return (
      <section aria-label="GitHub App" className="space-y-3">
        <h2 className="text-sm font-semibold text-zinc-200">GitHub App</h2>
        <p className="text-sm text-zinc-400">
          No account service is configured, so the GitHub App cannot be connected. Pull requests work through the GitHub
          CLI without it.
        </p>
      </section>
    );
  }
  const hasInstallations = app.installations.length > 0;
  return (
    <section aria-label="GitHub App" className="space-y-3">
      <h2 className="text-sm font-semibold text-zinc-200">GitHub App</h2>
      {app.status !== "ready" ? (
        <Skeleton label="Loading GitHub App accounts" className="h-14" />
      ) : hasInstallations ? (
        <ul aria-label="Connected GitHub App accounts" className="divide-y divide-zinc-800 rounded-lg border border-zinc-800 bg-zinc-900/60">
          {app.installations.map((installation) => {
            const label = accountTypeLabel(installation.accountType);
            const Icon = label === "Organization" ? Building2 : User;
            return (
              <li key={installation.id} className="flex items-center gap-3 px-4 py-2.5">
                <Icon size={16} aria-hidden className="text-zinc-400" />
                <div>
                  <div className="text-sm">@{installation.accountLogin}</div>
                  <div className="text-xs text-zinc-400">{label}</div>
                </div>
              </li>
            );
          })}
        </ul>
      ) : (
        <p className="text-sm text-zinc-400">{app.error ? "Couldn’t load connected accounts." : "No GitHub accounts connected yet."}</p>
      )}
      <Button disabled={app.isConnecting} onClick={() => void app.connectAccount()}>
        {app.isConnecting ? "Opening GitHub…" : hasInstallations ? "Add account" : "Connect GitHub App"}
      </Button>
      {app.error && (
        <p role="alert" className="text-xs text-red-400">
          {app.error}
        </p>
      )}
    </section>
  );
}
