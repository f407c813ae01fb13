import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Root } from "./app/Root";
import { currentWindowLabel } from "./bridge/shell";
import { initBridge } from "./bridge/transport";
import { ABOUT_WINDOW } from "./lib/appConfig";
import { loadPageStorage } from "./lib/storage";
import { analyticsConfigFrom, createAnalyticsClient } from "./services/analytics";
import "./index.css";

// The token leaves the address bar before anything else runs.
initBridge();
// The page registers no service worker: one found here was left by whoever served this address before, and could
// answer for the page.
void navigator.serviceWorker
  ?.getRegistrations()
  .then((registrations) => Promise.all(registrations.map((registration) => registration.unregister())))
  .catch(() => undefined);
const analytics = createAnalyticsClient(analyticsConfigFrom(import.meta.env));

// What the page keeps between starts is read before it draws (the About window keeps nothing).
const kept = currentWindowLabel() === ABOUT_WINDOW ? Promise.resolve() : loadPageStorage();
void kept.finally(() => {
  createRoot(document.getElementById("root")!).render(
    <StrictMode>
      <Root analytics={analytics} />
    </StrictMode>,
  );
});
