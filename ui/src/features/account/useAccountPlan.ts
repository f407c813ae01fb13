// The account's plan for the "Upgrade to Pro" button: the stored plan at once, then the service's answer
// (asked once), then every plan the page announces. Only with an account session: a local sign-in has no
// plan and asks nothing.
import { useEffect, useState } from "react";
import { isInsideShell } from "../../bridge/shell";
import { readStorage } from "../../lib/storage";
import { ACCOUNT_KEYS, hasAccountSession, normalizeAccountPlan, PLAN_UPDATED_EVENT, refreshAccountPlan, type AccountPlan } from "./accountSession";

export interface AccountPlanState {
  plan: AccountPlan | null;
  load: "loading" | "ready";
}

function planAtStart(): AccountPlanState {
  if (!isInsideShell() || !hasAccountSession()) return { plan: null, load: "ready" };
  const stored = readStorage(ACCOUNT_KEYS.plan);
  return stored === null ? { plan: null, load: "loading" } : { plan: normalizeAccountPlan(stored), load: "ready" };
}

export function useAccountPlan(): AccountPlanState {
  const [state, setState] = useState<AccountPlanState>(planAtStart);
  useEffect(() => {
    if (!isInsideShell() || !hasAccountSession()) return undefined;
    let current = true;
    void refreshAccountPlan().then((plan) => current && setState({ plan, load: "ready" }));
    const onPlan = (event: Event) => setState({ plan: normalizeAccountPlan((event as CustomEvent).detail), load: "ready" });
    window.addEventListener(PLAN_UPDATED_EVENT, onPlan);
    return () => {
      current = false;
      window.removeEventListener(PLAN_UPDATED_EVENT, onPlan);
    };
  }, []);
  return state;
}

// Whether the plan allows an upgrade: the hobby plan, or a plan known and not "pro".
export const offersUpgrade = ({ plan, load }: AccountPlanState) => plan === "hobby" || (load === "ready" && plan !== null && plan !== "pro");
