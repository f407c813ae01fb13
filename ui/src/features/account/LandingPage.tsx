// The sign-in landing shown until the user is signed in. With an account service configured it runs the web
// sign-in in the system browser; without one it offers the local mode: every local feature works without an
// account, cloud features stay off, and nothing is sent anywhere.
import { APP_ICON, PRODUCT_NAME } from "../../lib/appConfig";
import { openUrl } from "../../bridge/shell";
import { Button } from "../../components/Button";
import { signInWithoutAccount } from "./accountSession";
import type { AccountSessionState } from "./useAccountSession";

// GitHub's mark (lucide carries no brand icons).
function GitHubMark() {
  return (
    <svg viewBox="0 0 16 16" width={16} height={16} aria-hidden fill="currentColor">
      <path d="M8 0C3.58 0 0 3.58 0 8c0 3.54 2.29 6.53 5.47 7.59.4.07.55-.17.55-.38 0-.19-.01-.82-.01-1.49-2.01.37-2.53-.49-2.69-.94-.09-.23-.48-.94-.82-1.13-.28-.15-.68-.52-.01-.53.63-.01 1.08.58 1.23.82.72 1.21 1.87.87 2.33.66.07-.52.28-.87.51-1.07-1.78-.2-3.64-.89-3.64-3.95 0-.87.31-1.59.82-2.15-.08-.2-.36-1.02.08-2.12 0 0 .67-.21 2.2.82.64-.18 1.32-.27 2-.27.68 0 1.36.09 2 .27 1.53-1.04 2.2-.82 2.2-.82.44 1.1.16 1.92.08 2.12.51.56.82 1.27.82 2.15 0 3.07-1.87 3.75-3.65 3.95.29.25.54.73.54 1.48 0 1.07-.01 1.93-.01 2.2 0 .21.15.46.55.38A8.013 8.013 0 0016 8c0-4.42-3.58-8-8-8z" />
    </svg>
  );
}

function ErrorLine({ error }: { error: string | null }) {
  if (!error) return null;
  return (
    <p role="alert" className="max-w-sm text-sm text-red-400">
      {error}
    </p>
  );
}

function SignIn({ session, site }: { session: AccountSessionState; site: string }) {
  const legal = (path: string) => () => void openUrl(`${site}${path}`).catch(() => undefined);
  return (
    <>
      <div className="flex flex-col items-center gap-2">
        <Button variant="primary" disabled={session.isLoading} onClick={() => void session.login()} className="gap-2">
          <GitHubMark />
          {session.isLoading ? "Waiting for authorization..." : "Continue with GitHub"}
        </Button>
        {session.isLoading && (
          <>
            <p className="max-w-sm text-xs text-zinc-400">Finish signing in in your browser; it returns you here.</p>
            <Button variant="ghost" size="sm" onClick={session.cancel}>
              Cancel
            </Button>
          </>
        )}
      </div>
      <ErrorLine error={session.error} />
      <footer className="text-xs text-zinc-500">
        By signing in, you agree to our{" "}
        <button type="button" className="underline hover:text-zinc-300" onClick={legal("/terms")}>
          Terms of Service
        </button>{" "}
        and{" "}
        <button type="button" className="underline hover:text-zinc-300" onClick={legal("/privacy")}>
          Privacy Policy
        </button>
      </footer>
    </>
  );
}

function LocalMode({ error }: { error: string | null }) {
  return (
    <>
      <p className="max-w-sm text-sm text-zinc-400">
        No account service is configured for this installation. You can use every local feature without an account;
        cloud features stay off.
      </p>
      <Button variant="primary" onClick={() => signInWithoutAccount()}>
        Continue without an account
      </Button>
      <ErrorLine error={error} />
    </>
  );
}

export function LandingPage({ session }: { session: AccountSessionState }) {
  return (
    <main className="flex flex-1 flex-col items-center justify-center gap-6 p-6 text-center">
      <img src={APP_ICON} alt={`${PRODUCT_NAME} icon`} width={72} height={72} />
      <h1 className="text-xl font-semibold">Welcome to {PRODUCT_NAME}</h1>
      {session.service === undefined ? (
        <p className="text-sm text-zinc-500">Checking for an account service…</p>
      ) : session.service === null ? (
        <LocalMode error={session.error} />
      ) : (
        <SignIn session={session} site={session.service} />
      )}
    </main>
  );
}
