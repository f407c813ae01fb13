// The active thread's plan: the explanation, then the steps with their state.
import type { ThreadPlan } from "./threadReducer";

const MARKERS = {
  completed: { text: "[x]", className: "text-emerald-400" },
  inProgress: { text: "[>]", className: "text-sky-400" },
  pending: { text: "[ ]", className: "text-zinc-500" },
};

export function planHasContent(plan: ThreadPlan | null | undefined): boolean {
  return Boolean(plan && (plan.steps.length > 0 || plan.explanation));
}

export function PlanPanel({ plan, isProcessing }: { plan: ThreadPlan | null; isProcessing: boolean }) {
  const steps = plan?.steps ?? [];
  const completed = steps.filter((step) => step.status === "completed").length;
  return (
    <div className="flex min-h-0 flex-1 flex-col" data-testid="plan-panel">
      <header className="flex h-9 shrink-0 items-center justify-between px-3 text-xs font-medium text-zinc-400">
        <span>Plan</span>
        {steps.length > 0 && <span>{`${completed}/${steps.length}`}</span>}
      </header>
      <div className="min-h-0 flex-1 overflow-auto px-3 pb-2 text-xs">
        {plan?.explanation && <p className="mb-2 whitespace-pre-wrap text-zinc-300">{plan.explanation}</p>}
        {steps.length === 0 ? (
          <p className="text-zinc-500">{isProcessing ? "Waiting on a plan..." : "No active plan."}</p>
        ) : (
          <ol className="flex flex-col gap-1">
            {steps.map((step, index) => (
              <li key={index} className="flex gap-2">
                <span className="text-zinc-500">{index + 1}.</span>
                <span className={`font-mono ${MARKERS[step.status].className}`}>{MARKERS[step.status].text}</span>
                <span className="text-zinc-200">{step.step}</span>
              </li>
            ))}
          </ol>
        )}
      </div>
    </div>
  );
}
