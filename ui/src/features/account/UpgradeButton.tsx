// "Upgrade to Pro" beside the help menu: shown with an account session whose plan allows an upgrade; it opens
// the site's purchase page, which comes back through the "korvanth://subscribe/complete" return.
import { Sparkles } from "lucide-react";
import { openUrl } from "../../bridge/shell";
import { offersUpgrade, useAccountPlan } from "./useAccountPlan";

export function UpgradeButton({ site }: { site: string }) {
  const plan = useAccountPlan();
  if (!offersUpgrade(plan)) return null;
  return (
    <button
      type="button"
      aria-label="Upgrade to Pro"
      onClick={() => void openUrl(`${site}/subscribe?desktop=true`).catch(() => undefined)}
      className="flex h-8 items-center gap-1.5 rounded-full border border-amber-500/40 bg-amber-500/10 px-3 text-xs font-medium text-amber-200 outline-none hover:bg-amber-500/20 focus-visible:ring-2 focus-visible:ring-amber-400"
    >
      <Sparkles size={13} aria-hidden />
      Upgrade to Pro
    </button>
  );
}
