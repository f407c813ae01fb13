// Whether an agent's API key is stored, and saving or clearing it. The page only ever learns whether
// a key is set: the key itself goes one way, to the backend.

import { useCallback, useEffect, useMemo, useState } from "react";
import {
  getClaudeCodeApiKeyStatus,
  getCodexApiKeyStatus,
  setClaudeCodeApiKey,
  setCodexApiKey,
} from "../../bridge/commands";
import type { ApiKeyStatus } from "../../bridge/types";

export type AgentKeyKind = "anthropic" | "openai";

const KEY_COMMANDS: Record<AgentKeyKind, { status: () => Promise<ApiKeyStatus>; set: (key: string | null) => Promise<ApiKeyStatus> }> = {
  anthropic: { status: getClaudeCodeApiKeyStatus, set: setClaudeCodeApiKey },
  openai: { status: getCodexApiKeyStatus, set: setCodexApiKey },
};

export interface AgentApiKey {
  configured: boolean;
  isLoading: boolean;
  isSaving: boolean;
  // A trimmed key, or null to clear the stored one.
  save: (key: string | null) => Promise<ApiKeyStatus>;
  refresh: () => Promise<void>;
}

export function useAgentApiKey(kind: AgentKeyKind): AgentApiKey {
  const commands = KEY_COMMANDS[kind];
  const [configured, setConfigured] = useState(false);
  const [isLoading, setIsLoading] = useState(true);
  const [isSaving, setIsSaving] = useState(false);

  const refresh = useCallback(async () => {
    try {
      const status = await commands.status();
      setConfigured(status?.configured === true);
    } catch {
      setConfigured(false);
    }
    setIsLoading(false);
  }, [commands]);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const save = useCallback(
    async (key: string | null) => {
      setIsSaving(true);
      try {
        const status = await commands.set(key === null ? null : key.trim());
        setConfigured(status?.configured === true);
        return status;
      } finally {
        setIsSaving(false);
      }
    },
    [commands],
  );

  return useMemo(() => ({ configured, isLoading, isSaving, save, refresh }), [configured, isLoading, isSaving, save, refresh]);
}
