import { Tooltip } from "radix-ui";
import { currentWindowLabel } from "../bridge/shell";
import { AppDialogProvider } from "../components/AppDialog";
import { ContextMenuHost } from "../components/ContextMenuHost";
import { AnalyticsProvider, type AnalyticsClient } from "../services/analytics";
import { Toaster } from "../services/toaster";
import { AboutView } from "./AboutView";
import { ABOUT_WINDOW } from "./appConfig";
import { MainApp } from "./MainApp";

// The window's label decides what the page is: the About window never mounts the main application.
export function Root({ analytics }: { analytics: AnalyticsClient }) {
  const isAbout = currentWindowLabel() === ABOUT_WINDOW;
  return (
    <AnalyticsProvider client={analytics}>
      <Tooltip.Provider delayDuration={200} skipDelayDuration={100}>
        <AppDialogProvider>
          {isAbout ? <AboutView /> : <MainApp />}
          <Toaster />
          <ContextMenuHost />
        </AppDialogProvider>
      </Tooltip.Provider>
    </AnalyticsProvider>
  );
}
