// Dictation for one window: follows the dictation service's events, knows whether the selected model is
// there, and drives the service with a hold-to-talk key (down records, up transcribes). The composer shows
// the level, the state, errors and hints, and inserts the transcript (Composer.tsx).
import { useCallback, useEffect, useMemo, useRef, useState } from "react";
import { dictationCancel, dictationModelStatus, dictationStart, dictationStop } from "../../bridge/commands";
import { subscribeDictationDownload, subscribeDictationEvents, useBackendEvent } from "../../bridge/events";
import type { AppSettings, DictationModelStatus } from "../../bridge/types";
import { holdKeyName, LEVEL_BARS, pushLevel } from "./dictationModel";

export type DictationState = "idle" | "listening" | "processing";

export interface Dictation {
  state: DictationState;
  bars: number[];
  transcript: { id: string; text: string } | null;
  error: string | null;
  hint: string | null;
  available: boolean;
  consumeTranscript: (id: string) => void;
  dismissError: () => void;
  dismissHint: () => void;
}

const HINT_MS = 2000;
const RELEASE_MS = 1500;
const QUIET = new Array<number>(LEVEL_BARS).fill(0);

const transcriptId = () => `${Date.now()}-${Math.random().toString(36).slice(2, 8).padEnd(6, "0")}`;

export function useDictation(settings: AppSettings): Dictation {
  const [state, setState] = useState<DictationState>("idle");
  const [bars, setBars] = useState<number[]>(QUIET);
  const [transcript, setTranscript] = useState<Dictation["transcript"]>(null);
  const [error, setError] = useState<string | null>(null);
  const [hint, setHint] = useState<string | null>(null);
  const [model, setModel] = useState<DictationModelStatus | null>(null);
  const hintTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const key = useRef({ held: false, releasePending: false, timer: null as ReturnType<typeof setTimeout> | null });
  const stateRef = useRef(state);
  stateRef.current = state;

  const modelId = settings.dictationModelId;
  useEffect(() => {
    let current = true;
    dictationModelStatus(modelId || null).then(
      (status) => current && setModel(status),
      () => current && setModel(null),
    );
    return () => {
      current = false;
    };
  }, [modelId]);
  useBackendEvent(subscribeDictationDownload, (status) => {
    if (status.modelId === (modelId || "base")) setModel(status);
  });
  const available = settings.dictationEnabled && model?.state === "ready";

  const stopTimer = () => {
    if (key.current.timer) clearTimeout(key.current.timer);
    key.current.timer = null;
  };
  const dismissHint = useCallback(() => {
    if (hintTimer.current) clearTimeout(hintTimer.current);
    hintTimer.current = null;
    setHint(null);
  }, []);

  useBackendEvent(subscribeDictationEvents, (event) => {
    switch (event.type) {
      case "state":
        setState(event.state);
        stateRef.current = event.state;
        if (event.state !== "listening") setBars(QUIET);
        if (event.state === "listening" && key.current.releasePending) {
          key.current.releasePending = false;
          stopTimer();
          void dictationStop().catch(() => undefined);
        }
        break;
      case "level":
        if (stateRef.current === "listening") setBars((current) => pushLevel(current, event.value));
        break;
      case "transcript":
        setTranscript({ id: transcriptId(), text: event.text });
        break;
      case "error":
        setError(event.message);
        break;
      case "canceled":
        if (hintTimer.current) clearTimeout(hintTimer.current);
        setHint(event.message);
        hintTimer.current = setTimeout(() => {
          hintTimer.current = null;
          setHint(null);
        }, HINT_MS);
        break;
    }
  });

  // The hold key, whatever has focus.
  const holdKey = holdKeyName(settings.dictationHoldKey);
  const { dictationPreferredLanguage } = settings;
  useEffect(() => {
    if (!holdKey || !available) return undefined;
    const onDown = (event: KeyboardEvent) => {
      if (event.key !== holdKey || event.repeat || stateRef.current !== "idle" || key.current.held) return;
      key.current.held = true;
      key.current.releasePending = false;
      stopTimer();
      setError(null);
      dismissHint();
      void dictationStart(dictationPreferredLanguage).catch(() => undefined);
    };
    const onUp = (event: KeyboardEvent) => {
      if (event.key !== holdKey || !key.current.held) return;
      key.current.held = false;
      if (stateRef.current === "listening") {
        void dictationStop().catch(() => undefined);
        return;
      }
      key.current.releasePending = true;
      key.current.timer = setTimeout(() => {
        key.current.releasePending = false;
        key.current.timer = null;
      }, RELEASE_MS);
    };
    const onBlur = () => {
      if (!key.current.held) return;
      key.current.held = false;
      key.current.releasePending = false;
      stopTimer();
      if (stateRef.current === "listening") void dictationCancel().catch(() => undefined);
    };
    window.addEventListener("keydown", onDown);
    window.addEventListener("keyup", onUp);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("keydown", onDown);
      window.removeEventListener("keyup", onUp);
      window.removeEventListener("blur", onBlur);
    };
  }, [holdKey, available, dictationPreferredLanguage, dismissHint]);

  const consumeTranscript = useCallback((id: string) => setTranscript((current) => (current?.id === id ? null : current)), []);
  const dismissError = useCallback(() => setError(null), []);
  return useMemo(
    () => ({ state, bars, transcript, error, hint, available, consumeTranscript, dismissError, dismissHint }),
    [state, bars, transcript, error, hint, available, consumeTranscript, dismissError, dismissHint],
  );
}
