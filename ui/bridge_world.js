// The relay between the page's window.arvelle (bridge.js) and the backend,
// injected into the application's own top frame at document start, in a
// script world of its own: the message handler `@HANDLER@` is registered in
// that world alone, so that no other frame, and no script of any page, can
// post to it. Each message arrives as an "arvelle-bridge-call" event of the
// document, carrying the message's JSON text, which begins with the call's
// number; the text goes on unchanged, and the answer goes back as the event
// "arvelle-bridge-answer-<number>": the answer's text, or {error: message}.
(() => {
  const handler = window.webkit.messageHandlers["@HANDLER@"];
  const answer = (call, detail) =>
    document.dispatchEvent(new CustomEvent("arvelle-bridge-answer-" + call, { detail }));
  document.addEventListener("arvelle-bridge-call", (event) => {
    const text = event.detail;
    const call = typeof text === "string" ? /^\{"call":(\d+),/.exec(text) : null;
    if (!call) return;
    handler.postMessage(text).then(
      (reply) => answer(call[1], reply),
      (error) => answer(call[1], { error: error instanceof Error ? error.message : String(error) }));
  });
})();
