// The sign-in landing shown until the user is signed in. This build has no account service configured,
// so it offers to go on without an account; everything local works, cloud features stay off.
import { APP_ICON, PRODUCT_NAME } from "../../app/appConfig";
import { Button } from "../../components/Button";
import { signInWithoutAccount } from "./accountSession";

export function LandingPage({ error }: { error: string | null }) {
  return (
    <main className="flex flex-1 flex-col items-center justify-center gap-6 p-6 text-center">
      <img src={APP_ICON} alt={`${PRODUCT_NAME} icon`} width={72} height={72} />
      <div className="max-w-sm space-y-2">
        <h1 className="text-xl font-semibold">Welcome to {PRODUCT_NAME}</h1>
        <p className="text-sm text-zinc-400">
          No account service is configured for this installation. You can use every local feature without an account;
          cloud features stay off.
        </p>
      </div>
      <Button variant="primary" onClick={() => signInWithoutAccount()}>
        Continue without an account
      </Button>
      {error && (
        <p role="alert" className="max-w-sm text-sm text-red-400">
          {error}
        </p>
      )}
    </main>
  );
}
