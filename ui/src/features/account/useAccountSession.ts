// Whether the user is signed in, following the sign-in outcome events of this run, and the web sign-in: it opens
// the account service's sign-in page in the system browser and waits for its return through the "korvanth:"
// scheme (handled in deepLinks.ts), or is abandoned with `cancel`.
import { useCallback, useEffect, useState } from "react";
import { accountServiceUrl } from "../../bridge/commands";
import { errorText } from "../../bridge/errors";
import { isInsideShell, onOpenUrl, openUrl } from "../../bridge/shell";
import { AUTH_ERROR_EVENT, AUTH_SUCCESS_EVENT, currentProfile, isSignedIn, type AccountProfile } from "./accountSession";
import { beginSignIn, cancelSignIn, handleDeepLink, signInPageUrl } from "./deepLinks";

export interface AccountSession {
  isAuthenticated: boolean;
  isLoading: boolean;
  error: string | null;
  user: AccountProfile | null;
}

// The account service's base address: undefined while asked, null when none is configured (the local mode).
export type AccountService = string | null | undefined;

export interface AccountSessionState extends AccountSession {
  service: AccountService;
  login: () => Promise<void>;
  cancel: () => void;
}

function sessionAtStart(): AccountSession {
  const signedIn = isSignedIn();
  return { isAuthenticated: signedIn, isLoading: false, error: null, user: signedIn ? currentProfile() : null };
}

// The account service's address as the backend has it, asked once per page.
export function useAccountService(): AccountService {
  const [service, setService] = useState<AccountService>(undefined);
  useEffect(() => {
    if (!isInsideShell()) {
      setService(null);
      return undefined;
    }
    let current = true;
    accountServiceUrl().then(
      (url) => current && setService(typeof url === "string" && url !== "" ? url : null),
      () => current && setService(null),
    );
    return () => {
      current = false;
    };
  }, []);
  return service;
}

export function useAccountSession(): AccountSessionState {
  const [session, setSession] = useState<AccountSession>(sessionAtStart);
  const service = useAccountService();
  useEffect(() => {
    const onSuccess = (event: Event) =>
      setSession({ isAuthenticated: true, isLoading: false, error: null, user: (event as CustomEvent<AccountProfile>).detail });
    const onError = (event: Event) =>
      setSession({ isAuthenticated: false, isLoading: false, error: String((event as CustomEvent).detail), user: null });
    window.addEventListener(AUTH_SUCCESS_EVENT, onSuccess);
    window.addEventListener(AUTH_ERROR_EVENT, onError);
    const stopLinks = isInsideShell() ? onOpenUrl((urls) => void handleDeepLink(urls[0])) : () => undefined;
    return () => {
      window.removeEventListener(AUTH_SUCCESS_EVENT, onSuccess);
      window.removeEventListener(AUTH_ERROR_EVENT, onError);
      stopLinks();
    };
  }, []);

  const login = useCallback(async () => {
    if (!service) return;
    setSession((current) => ({ ...current, isLoading: true, error: null }));
    try {
      await openUrl(signInPageUrl(service, beginSignIn()));
    } catch (failure) {
      cancelSignIn();
      setSession({ isAuthenticated: false, isLoading: false, error: errorText(failure), user: null });
    }
  }, [service]);

  const cancel = useCallback(() => {
    cancelSignIn();
    setSession((current) => ({ ...current, isLoading: false }));
  }, []);

  return { ...session, service, login, cancel };
}
