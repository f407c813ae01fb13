// Served at Korvanth's old fixed address, in a hidden frame of the page: hands what the browser kept for the page
// at this address (pinned threads, names, choices) to the page that shows the frame, then forgets it once that page
// says it is kept. Nothing else is served here: no token, no command.
(function () {
  var to = new URLSearchParams(location.search).get("to") || "";
  if (!/^http:\/\/(127\.0\.0\.1|localhost):\d{1,5}$/.test(to) || window.parent === window) return;
  var values = {};
  try {
    for (var i = 0; i < localStorage.length; i += 1) {
      var key = localStorage.key(i);
      if (key !== null) values[key] = localStorage.getItem(key);
    }
  } catch (error) {
    // Storage refused: nothing to hand over.
  }
  window.addEventListener("message", function (event) {
    if (event.origin !== to || event.source !== window.parent || event.data !== "korvanth-carry-over-kept") return;
    try {
      localStorage.clear();
    } catch (error) {
      // Nothing to clear.
    }
  });
  window.parent.postMessage({ type: "korvanth-carry-over", values: values }, to);
})();
