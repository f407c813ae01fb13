// Local storage that never throws: a page whose storage is full, disabled or refused reads nothing and
// writes nothing, and goes on. For markers and small records only; never for a secret.

// The stored text, or null when there is none or storage cannot be read.
export function readStorage(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

// Stores `value` under `key`; null removes it.
export function writeStorage(key: string, value: string | null): void {
  try {
    if (value === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, value);
  } catch {
    // Storage failures are ignored: what is stored is only a hint for the next start.
  }
}
