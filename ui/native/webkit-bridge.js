// The page bridge of the WebKitGTK window, injected into the page at document start before the
// page's own script. It defines window.__VELQUIN__ = { invoke(name, args) -> Promise,
// listen(event, handler) -> unlisten } and nothing else the page could call. Calls go to the
// script message handler "velquin" as the JSON text {cmd, args}; the reply is the JSON text
// {"ok": value} or {"err": text}. The native side pushes events by evaluating
// __VELQUIN__.__emit(event, payload), which returns how many handlers ran. Last, the script
// freezes Object.prototype.
(() => {
  "use strict";
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.velquin;
  if (!handler || window.__VELQUIN__) {
    Object.freeze(Object.prototype);
    return;
  }
  const post = handler.postMessage.bind(handler);
  const listeners = new Map();
  const invoke = (name, args) => {
    let message;
    try {
      const call = { cmd: String(name) };
      if (args !== undefined) call.args = args;
      message = JSON.stringify(call);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return post(message).then((reply) => {
      const r = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(r, "ok")) return r.ok;
      throw r.err;
    });
  };
  const listen = (event, handler) => {
    const name = String(event);
    if (typeof handler !== "function") throw new TypeError("listen needs a handler function");
    let set = listeners.get(name);
    if (!set) listeners.set(name, (set = new Set()));
    const entry = (payload) => handler(payload);
    set.add(entry);
    return () => { set.delete(entry); };
  };
  const emit = (event, payload) => {
    const set = listeners.get(String(event));
    let delivered = 0;
    if (!set) return 0;
    for (const h of Array.from(set)) {
      try { h(payload); delivered++; } catch (e) { console.error(e); }
    }
    return delivered;
  };
  const api = Object.freeze({ invoke, listen, __emit: emit });
  Object.defineProperty(window, "__VELQUIN__", { value: api, writable: false, configurable: false, enumerable: false });
  Object.freeze(Object.prototype);
})();
