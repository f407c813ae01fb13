// Whether the user is signed in, following the sign-in outcome events of this run.
import { useEffect, useState } from "react";
import { AUTH_ERROR_EVENT, AUTH_SUCCESS_EVENT, currentProfile, isSignedIn, type AccountProfile } from "./accountSession";

export interface AccountSession {
  isAuthenticated: boolean;
  isLoading: boolean;
  error: string | null;
  user: AccountProfile | null;
}

function sessionAtStart(): AccountSession {
  const signedIn = isSignedIn();
  return { isAuthenticated: signedIn, isLoading: false, error: null, user: signedIn ? currentProfile() : null };
}

export function useAccountSession(): AccountSession {
  const [session, setSession] = useState<AccountSession>(sessionAtStart);
  useEffect(() => {
    const onSuccess = (event: Event) =>
      setSession({ isAuthenticated: true, isLoading: false, error: null, user: (event as CustomEvent<AccountProfile>).detail });
    const onError = (event: Event) =>
      setSession({ isAuthenticated: false, isLoading: false, error: String((event as CustomEvent).detail), user: null });
    window.addEventListener(AUTH_SUCCESS_EVENT, onSuccess);
    window.addEventListener(AUTH_ERROR_EVENT, onError);
    return () => {
      window.removeEventListener(AUTH_SUCCESS_EVENT, onSuccess);
      window.removeEventListener(AUTH_ERROR_EVENT, onError);
    };
  }, []);
  return session;
}
