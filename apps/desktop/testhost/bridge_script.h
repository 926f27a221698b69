// The page bridge of the loopback test host, served as "/__velquin/bridge.js" and loaded by a
// script tag placed first in every HTML page. It defines the same window.__VELQUIN__ as the
// window's bridge: invoke(name, args) -> Promise (POST /__ipc/<name> with the run's token) and
// listen(event, handler) -> unlisten (server-sent events from /__events). The token comes from
// the page address (?token=...). Last, Object.prototype is frozen, as in the window.
#pragma once

#include <string_view>

namespace testhost {

inline constexpr std::string_view kBridgeScript = R"JS((() => {
  "use strict";
  if (window.__VELQUIN__) { Object.freeze(Object.prototype); return; }
  const token = new URLSearchParams(window.location.search).get("token") || "";
  const listeners = new Map();
  const invoke = (name, args) => {
    let body;
    try {
      body = JSON.stringify(args === undefined ? {} : args);
    } catch (e) {
      return Promise.reject(String(e && e.message ? e.message : e));
    }
    return fetch("/__ipc/" + encodeURIComponent(String(name)), {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Velquin-Token": token },
      body,
    }).then((response) => {
      if (!response.ok) throw "the test host refused the call (" + response.status + ")";
      return response.json();
    }).then((r) => {
      if (Object.prototype.hasOwnProperty.call(r, "ok")) return r.ok;
      throw r.err;
    });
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
  const source = new EventSource("/__events?token=" + encodeURIComponent(token));
  source.onmessage = (message) => {
    try {
      const e = JSON.parse(message.data);
      emit(e.event, e.payload);
    } catch (err) { console.error(err); }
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
  const api = Object.freeze({ invoke, listen, __emit: emit });
  Object.defineProperty(window, "__VELQUIN__", { value: api, writable: false, configurable: false, enumerable: false });
  Object.freeze(Object.prototype);
})();
)JS";

}  // namespace testhost
