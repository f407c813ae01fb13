// Shown while the page's event socket to the backend is down; the bridge reconnects by itself. A refused token
// (the program restarted on a fixed port with another one) is not retried: the banner says where to go instead.
// Korvanth gone from the page's address (stopped; a new start serves at a new address) is said the same way while
// the page keeps trying, for a restart from the page, which keeps the address.
import { PowerOff, WifiOff } from "lucide-react";
import { PROGRAM_GONE, TOKEN_REFUSED } from "../../bridge/transport";

// What a page with a refused token says: the message and the start of the address to open.
export function RestartNotice() {
  return (
    <span>
      {TOKEN_REFUSED} It starts with <span className="font-mono">{window.location.origin}/#token=</span>
    </span>
  );
}

// What a page says while nothing answers at its address.
export function GoneNotice() {
  return <span>{PROGRAM_GONE}</span>;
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
  if (state === "gone") {
    return (
      <div role="alert" data-testid="connection-banner" className="flex items-center justify-center gap-2 bg-red-500/15 px-3 py-1.5 text-xs text-red-200">
        <PowerOff size={14} aria-hidden />
        <GoneNotice />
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
