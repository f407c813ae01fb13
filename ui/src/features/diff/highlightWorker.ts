// The diff viewer's highlight worker: Shiki runs here, off the page's thread.
import "@pierre/diffs/worker/worker.js";
