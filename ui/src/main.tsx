import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import { Root } from "./app/Root";
import { initBridge } from "./bridge/transport";
import { analyticsConfigFrom, createAnalyticsClient } from "./services/analytics";
import "./index.css";

// The token leaves the address bar before anything else runs.
initBridge();
const analytics = createAnalyticsClient(analyticsConfigFrom(import.meta.env));

createRoot(document.getElementById("root")!).render(
  <StrictMode>
    <Root analytics={analytics} />
  </StrictMode>,
);
