// A call that waits for quiet: each poke moves the moment `run` is due to `delayMs` from then. One timer serves
// however many pokes come (fired early, it waits for the rest), so a stream of events costs no timer each.
export interface QuietTimer {
  poke(): void;
  // Drops the waiting call; answers whether one was waiting.
  cancel(): boolean;
}

export function quietTimer(delayMs: number, run: () => void): QuietTimer {
  let timer: ReturnType<typeof setTimeout> | null = null;
  let due = 0;
  const fire = () => {
    const left = due - Date.now();
    if (left > 0) {
      timer = setTimeout(fire, left);
      return;
    }
    timer = null;
    run();
  };
  return {
    poke() {
      due = Date.now() + delayMs;
      if (timer === null) timer = setTimeout(fire, delayMs);
    },
    cancel() {
      if (timer === null) return false;
      clearTimeout(timer);
      timer = null;
      return true;
    },
  };
}
