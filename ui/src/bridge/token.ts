// The access token of the backend's loopback bridge. The desktop window injects it as a global
// before the page's scripts run; a browser gets it once in the URL fragment (#token=...), which is
// moved into sessionStorage and removed from the address bar at once. The token is never logged.

declare global {
  interface Window {
    __KORVANTH_TOKEN__?: string;
  }
}

export const TOKEN_STORAGE_KEY = "korvanth.token";

const TOKEN_PATTERN = /^[0-9a-f]{64}$/;

export function isBridgeToken(value: unknown): value is string {
  return typeof value === "string" && TOKEN_PATTERN.test(value);
}

function readStoredToken(storage: Storage): string | null {
  try {
    const stored = storage.getItem(TOKEN_STORAGE_KEY);
    return isBridgeToken(stored) ? stored : null;
  } catch {
    return null;
  }
}

// Takes the token out of the fragment (keeping any other fragment parameters) and answers it.
function takeTokenFromFragment(win: Window): string | null {
  const hash = win.location.hash.replace(/^#/, "");
  if (!hash) return null;
  const params = new URLSearchParams(hash);
  if (!params.has("token")) return null;
  const token = params.get("token");
  params.delete("token");
  const rest = params.toString();
  const url = win.location.pathname + win.location.search + (rest ? `#${rest}` : "");
  win.history.replaceState(win.history.state, "", url);
  return isBridgeToken(token) ? token : null;
}

// Answers the token in order of preference: the injected global, the fragment, sessionStorage.
// A token found in the fragment is remembered for reloads of this tab.
export function resolveBridgeToken(win: Window = window): string | null {
  const fromFragment = takeTokenFromFragment(win);
  if (isBridgeToken(win.__KORVANTH_TOKEN__)) return win.__KORVANTH_TOKEN__;
  if (fromFragment) {
    try {
      win.sessionStorage.setItem(TOKEN_STORAGE_KEY, fromFragment);
    } catch {
      // Storage can be unavailable (private modes); the token still serves this page load.
    }
    return fromFragment;
  }
  return readStoredToken(win.sessionStorage);
}

// True when the page runs inside the program: in its desktop window (which injects the token) or in a
// browser tab opened at the address `korvanth --headless` printed. Only a page opened some other way
// (a development server without a token) is outside, and then skips the program's own services.
export function isInsideShell(win: Window = window): boolean {
  if (isBridgeToken(win.__KORVANTH_TOKEN__)) return true;
  try {
    return isBridgeToken(win.sessionStorage.getItem(TOKEN_STORAGE_KEY));
  } catch {
    return false;
  }
}

// Whether the page runs in the program's own desktop window (which injects the token), not a browser tab.
export function isDesktopWindow(): boolean {
  return typeof window !== "undefined" && isBridgeToken(window.__KORVANTH_TOKEN__);
}
