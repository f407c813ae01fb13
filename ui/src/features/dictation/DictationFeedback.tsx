// What the composer shows of dictation: the level bars while recording or transcribing ("Processing..."
// while transcribing), and the last error or hint with a way to dismiss it.
import { Mic } from "lucide-react";
import { barHeight } from "./dictationModel";
import type { Dictation } from "./useDictation";

export function DictationFeedback({ dictation }: { dictation: Dictation }) {
  const { state, bars, error, hint } = dictation;
  if (state === "idle" && !error && !hint) return null;
  return (
    <div className="space-y-1 px-1.5 pt-1" data-testid="dictation-feedback">
      {state !== "idle" && (
        <div className="flex items-center gap-2 text-xs text-zinc-400" role="status" aria-label={state === "listening" ? "Listening" : "Processing..."}>
          <Mic size={13} aria-hidden className={state === "listening" ? "text-red-400" : "text-zinc-500"} />
          <div aria-hidden className="flex h-5 flex-1 items-end gap-[2px]">
            {bars.map((value, index) => (
              <span key={index} className="w-[3px] rounded-sm bg-zinc-400" style={{ height: `${barHeight(state === "listening" ? value : 0)}%` }} />
            ))}
          </div>
          {state === "processing" && <span>Processing...</span>}
        </div>
      )}
      {error && <Notice text={error} tone="text-red-300" onDismiss={dictation.dismissError} />}
      {hint && <Notice text={hint} tone="text-zinc-400" onDismiss={dictation.dismissHint} />}
    </div>
  );
}

function Notice({ text, tone, onDismiss }: { text: string; tone: string; onDismiss: () => void }) {
  return (
    <div className={`flex items-center gap-2 text-xs ${tone}`}>
      <span className="min-w-0 flex-1">{text}</span>
      <button type="button" onClick={onDismiss} className="rounded px-1.5 py-0.5 text-zinc-300 hover:bg-zinc-800">
        Dismiss
      </button>
    </div>
  );
}
