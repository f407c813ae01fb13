import { Tooltip } from "radix-ui";
import { currentWindowLabel } from "../bridge/shell";
import { AppDialogProvider } from "../components/AppDialog";
import { Button } from "../components/Button";
import { ErrorBoundary, errorText } from "../components/ErrorBoundary";
import { ContextMenuHost } from "../components/ContextMenuHost";
import { AnalyticsProvider, type AnalyticsClient } from "../services/analytics";
import { Toaster } from "../services/toaster";
import { AboutView } from "./AboutView";
import { ABOUT_WINDOW } from "../lib/appConfig";
import { MainApp } from "./MainApp";

// The window's label decides what the page is: the About window never mounts the main application.
export function Root({ analytics }: { analytics: AnalyticsClient }) {
  const isAbout = currentWindowLabel() === ABOUT_WINDOW;
  return (
    <AnalyticsProvider client={analytics}>
      <Tooltip.Provider delayDuration={200} skipDelayDuration={100}>
        <AppDialogProvider>
          <ErrorBoundary fallback={(error, retry) => <PageFailure error={error} retry={retry} />}>
            {isAbout ? <AboutView /> : <MainApp />}
          </ErrorBoundary>
          <Toaster />
          <ContextMenuHost />
        </AppDialogProvider>
      </Tooltip.Provider>
    </AnalyticsProvider>
  );
}

// What the window shows when drawing it failed: what went wrong, and the way back. Going back draws the
// workbench afresh from the backend's state; the row or view that failed is not drawn the same way again
// unless the same data fails the same way.
function PageFailure({ error, retry }: { error: unknown; retry: () => void }) {
  return (
    <main role="alert" className="flex h-full min-h-screen flex-col items-center justify-center gap-4 bg-zinc-950 p-8 text-center text-zinc-200" data-testid="page-failure">
      <h1 className="text-base font-semibold text-zinc-50">Something went wrong while drawing this window</h1>
      <p className="max-w-xl text-sm break-words text-zinc-400">{errorText(error)}</p>
      <p className="max-w-xl text-xs text-zinc-500">Your workspaces, threads and changes are kept by Korvanth; nothing was lost.</p>
      <Button variant="primary" onClick={retry} autoFocus>
        Back to the workbench
      </Button>
    </main>
  );
}
