// Shown while the page's event socket to the backend is down; the bridge reconnects with back-off. A refused
// token (the program restarted with another one) is not retried: the banner says where to go instead. A program
// on the port that cannot prove it is Korvanth gets no token, and the banner says so while the page keeps trying;
// Korvanth restarted with a new token cannot prove itself either, so the banner also says where to go then.
import { ShieldAlert, WifiOff } from "lucide-react";
import { SERVER_UNPROVEN, TOKEN_REFUSED } from "../../bridge/transport";

// What a page with a refused token says: the message and the start of the address to open.
export function RestartNotice() {
  return (
    <span>
      {TOKEN_REFUSED} It starts with <span className="font-mono">{window.location.origin}/#token=</span>
    </span>
  );
}

// What a page says while the program on its port cannot prove that it holds the token: another program, or
// Korvanth restarted with a new token.
export function UnprovenNotice() {
  return (
    <span>
      {SERVER_UNPROVEN} If Korvanth itself restarted with a new token, open the new address it printed. It starts with{" "}
      <span className="font-mono">{window.location.origin}/#token=</span>
    </span>
  );
}

export function ConnectionBanner({ state, wasOpen }: { state: string; wasOpen: boolean }) {
  if (state === "refused") {
    return (
      <div role="alert" data-testid="connection-banner" className="flex items-center justify-center gap-2 bg-red-500/15 px-3 py-1.5 text-xs text-red-200">
        <WifiOff size={14} aria-hidden />
        <RestartNotice />
      </div>
    );
  }
  if (state === "unproven") {
    return (
      <div role="alert" data-testid="connection-banner" className="flex items-center justify-center gap-2 bg-red-500/15 px-3 py-1.5 text-xs text-red-200">
        <ShieldAlert size={14} aria-hidden />
        <UnprovenNotice />
      </div>
    );
  }
  if (!wasOpen || state === "open" || state === "idle") return null;
  return (
    <div role="status" data-testid="connection-banner" className="flex items-center justify-center gap-2 bg-amber-500/15 px-3 py-1.5 text-xs text-amber-200">
      <WifiOff size={14} aria-hidden />
      Connection to the Korvanth backend lost. Reconnecting…
    </div>
  );
}
