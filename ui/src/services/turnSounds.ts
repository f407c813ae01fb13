// When a notification sound is due: a turn (or the agent's final message) that took at least a minute
// ends while the window is in the background. Start times are kept per thread and per turn; a thread that
// just played stays quiet for 1.5 s, so a final message and the turn's completion arriving together play
// one sound. Pure bookkeeping over an injected clock, focus and player, so it can be tested alone.

import type { SoundKind } from "./sounds";

export const LONG_TURN_MS = 60_000;
export const REPEAT_GUARD_MS = 1500;

export interface TurnSoundEnvironment {
  now: () => number;
  isFocused: () => boolean;
  isEnabled: () => boolean;
  play: (kind: SoundKind) => void;
}

export interface TurnSoundHandlers {
  onTurnStarted: (workspaceId: string, threadId: string, turnId: string) => void;
  onTurnCompleted: (workspaceId: string, threadId: string, turnId: string) => void;
  onTurnError: (workspaceId: string, threadId: string, turnId: string, error: { willRetry: boolean }) => void;
  onItemStarted: (workspaceId: string, threadId: string) => void;
  onAgentMessageDelta: (event: { workspaceId: string; threadId: string }) => void;
  onAgentMessageCompleted: (event: { workspaceId: string; threadId: string }) => void;
}

export function createTurnSounds(env: TurnSoundEnvironment): TurnSoundHandlers {
  const starts = new Map<string, number>();
  const lastPlayed = new Map<string, number>();
  const threadKey = (workspaceId: string, threadId: string) => `${workspaceId}:${threadId}`;
  const turnKey = (workspaceId: string, turnId: string) => `${workspaceId}:${turnId}`;

  const take = (key: string): number | undefined => {
    const start = starts.get(key);
    starts.delete(key);
    return start;
  };
  // The turn's own start, else the thread's; both are forgotten.
  const turnElapsed = (workspaceId: string, threadId: string, turnId: string): number | undefined => {
    const turnStart = turnId ? take(turnKey(workspaceId, turnId)) : undefined;
    const threadStart = take(threadKey(workspaceId, threadId));
    const start = turnStart ?? threadStart;
    return start === undefined ? undefined : env.now() - start;
  };
  const maybePlay = (workspaceId: string, threadId: string, elapsed: number | undefined, kind: SoundKind) => {
    if (elapsed === undefined || elapsed < LONG_TURN_MS || !env.isEnabled() || env.isFocused()) return;
    const key = threadKey(workspaceId, threadId);
    const now = env.now();
    const last = lastPlayed.get(key);
    if (last !== undefined && now - last < REPEAT_GUARD_MS) return;
    lastPlayed.set(key, now);
    env.play(kind);
  };
  const markActive = (workspaceId: string, threadId: string) => {
    const key = threadKey(workspaceId, threadId);
    if (!starts.has(key)) starts.set(key, env.now());
  };

  return {
    onTurnStarted: (workspaceId, threadId, turnId) => {
      const now = env.now();
      starts.set(threadKey(workspaceId, threadId), now);
      if (turnId) starts.set(turnKey(workspaceId, turnId), now);
    },
    onTurnCompleted: (workspaceId, threadId, turnId) =>
      maybePlay(workspaceId, threadId, turnElapsed(workspaceId, threadId, turnId), "success"),
    onTurnError: (workspaceId, threadId, turnId, error) => {
      if (error.willRetry) return;
      maybePlay(workspaceId, threadId, turnElapsed(workspaceId, threadId, turnId), "error");
    },
    onItemStarted: markActive,
    onAgentMessageDelta: ({ workspaceId, threadId }) => markActive(workspaceId, threadId),
    onAgentMessageCompleted: ({ workspaceId, threadId }) => {
      const start = take(threadKey(workspaceId, threadId));
      maybePlay(workspaceId, threadId, start === undefined ? undefined : env.now() - start, "success");
    },
  };
}
