// Shown while the page's event socket to the backend is down; the bridge reconnects with back-off.
import { WifiOff } from "lucide-react";

export function ConnectionBanner({ state, wasOpen }: { state: string; wasOpen: boolean }) {
  if (!wasOpen || state === "open" || state === "idle") return null;
  return (
    <div role="status" data-testid="connection-banner" className="flex items-center justify-center gap-2 bg-amber-500/15 px-3 py-1.5 text-xs text-amber-200">
      <WifiOff size={14} aria-hidden />
      Connection to the Korvanth backend lost. Reconnecting…
    </div>
  );
}
