// The dictation section of the settings: turn dictation on, pick the speech model and the hold-to-talk key,
// and fetch, stop fetching or remove the model file. The model's state follows the download events, so
// the progress shows while the file arrives and "Ready" once its digest was checked.
import { Download, Trash2, X } from "lucide-react";
import { useEffect, useState, type ReactNode } from "react";
import { dictationCancelDownload, dictationDownloadModel, dictationModelStatus, dictationRemoveModel } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { subscribeDictationDownload, useBackendEvent } from "../../bridge/events";
import type { AppSettings, DictationModelStatus } from "../../bridge/types";
import { useAppDialog } from "../../components/AppDialog";
import { Button } from "../../components/Button";
import { Select } from "../../components/Select";
import { Switch } from "../../components/Switch";

const MODELS = [
  { value: "tiny", label: "Tiny (75 MB)" },
  { value: "base", label: "Base (142 MB)" },
  { value: "small", label: "Small (466 MB)" },
  { value: "medium", label: "Medium (1.5 GB)" },
  { value: "large-v3", label: "Large v3 (2.9 GB)" },
] as const;
type ModelId = (typeof MODELS)[number]["value"];

const HOLD_KEYS = [
  { value: "alt", label: "Alt" },
  { value: "shift", label: "Shift" },
  { value: "control", label: "Ctrl" },
  { value: "meta", label: "Super" },
  { value: "off", label: "Off" },
] as const;

const megabytes = (bytes: number) => `${(bytes / 1_000_000).toFixed(bytes < 10_000_000 ? 1 : 0)} MB`;

// "Downloading… 42% (60 MB of 142 MB)", or without a known size just the bytes so far.
export function progressText(progress: DictationModelStatus["progress"]): string {
  if (!progress) return "Downloading…";
  const { downloadedBytes, totalBytes } = progress;
  if (!totalBytes) return `Downloading… ${megabytes(downloadedBytes)}`;
  return `Downloading… ${Math.floor((downloadedBytes / totalBytes) * 100)}% (${megabytes(downloadedBytes)} of ${megabytes(totalBytes)})`;
}

export function DictationSettings({ settings, update, row }: { settings: AppSettings; update: (changes: Partial<AppSettings>) => void; row: (title: string, description: string, children: ReactNode) => ReactNode }) {
  const dialog = useAppDialog();
  const modelId = MODELS.some((model) => model.value === settings.dictationModelId) ? (settings.dictationModelId as ModelId) : "base";
  const [status, setStatus] = useState<DictationModelStatus | null>(null);
  const [busy, setBusy] = useState(false);

  useEffect(() => {
    let current = true;
    setStatus(null);
    dictationModelStatus(modelId).then(
      (answer) => current && setStatus(answer),
      (error) => current && setStatus({ state: "error", modelId, progress: null, error: errorText(error), path: null }),
    );
    return () => {
      current = false;
    };
  }, [modelId]);
  useBackendEvent(subscribeDictationDownload, (answer) => answer.modelId === modelId && setStatus(answer));

  const act = async (action: () => Promise<DictationModelStatus>, failure: string) => {
    setBusy(true);
    try {
      setStatus(await action());
    } catch (error) {
      await dialog.alert({ title: failure, message: errorText(error) });
    } finally {
      setBusy(false);
    }
  };
  const remove = async () => {
    const ok = await dialog.confirm({
      title: "Remove speech model",
      message: `Delete the downloaded "${modelId}" model from this computer? Dictation stays off until it is downloaded again.`,
      okLabel: "Remove",
      cancelLabel: "Cancel",
      destructive: true,
    });
    if (ok) await act(() => dictationRemoveModel(modelId), "Failed to remove the model");
  };

  const state = status?.state ?? null;
  const progress = status?.progress ?? null;
  const percent = progress?.totalBytes ? Math.min(100, (progress.downloadedBytes / progress.totalBytes) * 100) : null;
  return (
    <section aria-label="Dictation" className="space-y-3">
      {row("Dictation", "Hold a key to talk; the words land in the composer. Speech is transcribed on this computer.",
        <Switch label="Enable dictation" checked={settings.dictationEnabled} onCheckedChange={(on) => update({ dictationEnabled: on })} />,
      )}
      {row("Hold-to-talk key", "Hold it anywhere in the window to record; release it to transcribe.",
        <Select
          label="Hold-to-talk key"
          value={HOLD_KEYS.find((key) => key.value === settings.dictationHoldKey.trim().toLowerCase())?.value ?? "off"}
          options={HOLD_KEYS}
          onValueChange={(key) => update({ dictationHoldKey: key === "off" ? "" : key })}
        />,
      )}
      {row("Speech model", "Larger models are more accurate and slower.",
        <Select label="Speech model" value={modelId} options={MODELS} onValueChange={(dictationModelId) => update({ dictationModelId })} />,
      )}
      <div className="space-y-2 rounded-lg border border-zinc-800 bg-zinc-900/60 px-4 py-3" data-testid="dictation-model">
        <div className="flex items-center justify-between gap-4">
          <div className="min-w-0 text-sm" role="status" aria-label="Model status">
            {state === null && <span className="text-zinc-500">Checking the model…</span>}
            {state === "missing" && <span className="text-zinc-300">Not downloaded</span>}
            {state === "downloading" && <span className="text-zinc-300">{progressText(progress)}</span>}
            {state === "ready" && <span className="text-emerald-300">Ready</span>}
            {state === "error" && <span className="text-red-300">Download failed: {status?.error ?? "unknown error"}</span>}
          </div>
          <div className="flex shrink-0 gap-2">
            {(state === "missing" || state === "error") && (
              <Button size="sm" disabled={busy} onClick={() => void act(() => dictationDownloadModel(modelId), "Failed to download the model")}>
                <Download size={13} aria-hidden /> Download
              </Button>
            )}
            {state === "downloading" && (
              <Button size="sm" disabled={busy} onClick={() => void act(() => dictationCancelDownload(modelId), "Failed to cancel the download")}>
                <X size={13} aria-hidden /> Cancel
              </Button>
            )}
            {state === "ready" && (
              <Button size="sm" variant="ghost" disabled={busy} onClick={() => void remove()}>
                <Trash2 size={13} aria-hidden /> Remove
              </Button>
            )}
          </div>
        </div>
        {state === "downloading" && (
          <div role="progressbar" aria-label="Download progress" aria-valuemin={0} aria-valuemax={100} aria-valuenow={percent ?? undefined} className="h-1.5 overflow-hidden rounded-full bg-zinc-800">
            <div className={`h-full bg-sky-500 ${percent === null ? "w-1/3 animate-pulse" : ""}`} style={percent === null ? undefined : { width: `${percent}%` }} />
          </div>
        )}
      </div>
    </section>
  );
}
