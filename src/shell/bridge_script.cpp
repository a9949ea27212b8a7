/*
 * Builds the JavaScript that gives the page its window.App object, and the JSON text of the
 * messages the shell sends back to it. The script is one template with @NAME@ marks, filled in by
 * bridgeScript with a transport and with values written as JSON. In the page, a call stores its
 * promise under a new id and posts it; replyMessage carries that id back so the promise can
 * settle. eventMessage goes by name instead, to whichever listeners are registered.
 */
#include "shell/bridge_script.h"

#include "app/torvak.h"

namespace torvak::shell {

namespace {

// Calls go out as the text of {"id", "method", "args"} (or {"ready": true}); the shell's messages
// (replyMessage, eventMessage) come in through receive. Events that arrive before the first listener of
// their name are held and replayed to it in order. Only the transport lines differ between the shells.
constexpr const char* kWebKitTransport = R"JS(
  const channel = window.webkit.messageHandlers[@CHANNEL@];
  const post = (m) => channel.postMessage(JSON.stringify(m));
  const listen = () => {};
)JS";
// Here messages arrive as window events, so listen has to register receive; under WebKit the shell
// evaluates a call to __torvakBridge.receive itself and listen does nothing.
constexpr const char* kWebView2Transport = R"JS(
  const webview = window.chrome.webview;
  const post = (m) => webview.postMessage(JSON.stringify(m));
  const listen = (receive) => webview.addEventListener('message', (e) => receive(e.data));
)JS";

// The first listener of a name leaves its held queue in place until a microtask has drained it, so
// an event arriving in between joins the end and keeps its order. A name stays subscribed after
// its last listener is removed, so later events are dropped, not held. dispatch walks a copy of
// the list, as a listener may remove itself, and rethrows errors from a timer so the remaining
// listeners still run.
constexpr const char* kScript = R"JS(
(() => {
  'use strict';
@TRANSPORT@
  const pending = new Map();
  let nextId = 1;
  const listeners = new Map();
  const held = new Map();
  const subscribed = new Set();
  const dispatch = (name, args) => {
    for (const fn of [...(listeners.get(name) || [])]) {
      try { fn(...args); } catch (e) { setTimeout(() => { throw e; }); }
    }
  };
  const app = {};
  for (const method of @METHODS@) {
    app[method] = (...args) => new Promise((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      post({ id, method, args });
    });
  }
  app.on = (name, listener) => {
    if (typeof listener !== 'function') throw new TypeError('listener must be a function');
    name = String(name);
    if (!listeners.has(name)) listeners.set(name, []);
    listeners.get(name).push(listener);
    if (!subscribed.has(name)) {
      subscribed.add(name);
      if (!held.has(name)) held.set(name, []);
      queueMicrotask(() => {
        const queue = held.get(name);
        while (queue.length) dispatch(name, queue.shift());
        held.delete(name);
      });
    }
    return () => {
      const list = listeners.get(name) || [];
      const i = list.indexOf(listener);
      if (i >= 0) list.splice(i, 1);
    };
  };
  const internal = {
    reply(id, ok, ...value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      if (ok) p.resolve(...value); else p.reject(new Error(value[0]));
    },
    event(name, ...payload) {
      if (held.has(name) || !subscribed.has(name)) {
        if (!held.has(name)) held.set(name, []);
        held.get(name).push(payload);
      } else {
        dispatch(name, payload);
      }
    },
    receive(m) {
      if (!m || typeof m !== 'object' || !Array.isArray(m.args)) return;
      if (typeof m.reply === 'number') internal.reply(m.reply, m.ok === true, ...m.args);
      else if (typeof m.event === 'string') internal.event(m.event, ...m.args);
    },
  };
  listen(internal.receive);
  Object.defineProperty(window, 'App', { value: app, enumerable: true });
  Object.defineProperty(window, '__torvakBridge', { value: Object.freeze(internal) });
  Object.defineProperty(window, 'TORVAK_OWN_HOST', { value: @OWN_HOST@, enumerable: true });
  Object.defineProperty(window, 'TORVAK_HISTORY_URL', { value: @HISTORY_URL@, enumerable: true });
  Object.defineProperty(window, 'TORVAK_PLATFORM', { value: @PLATFORM@, enumerable: true });
  post({ ready: true });
})();
)JS";

// Compact JSON doubles as a JavaScript literal, quotes included. Invalid UTF-8 becomes the
// replacement character; the default handler would throw.
std::string literal(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Trailing slashes go first, so a base ending in "/speed//" gives "/speed/stats".
PageFacts PageFacts::of(const Settings& settings) {
  // The history is a page of the server the results go to.
  std::string base = settings.wanBase;
  while (base.ends_with('/')) base.pop_back();
  return {settings.ownHost, base + "/stats"};
}

std::string bridgeScript(const PageFacts& facts, Transport transport) {
  std::string s = kScript;
  // Must come before @CHANNEL@, because that mark is inside the WebKit transport text.
  replaceAll(s, "@TRANSPORT@", transport == Transport::WebView2 ? kWebView2Transport : kWebKitTransport);
  replaceAll(s, "@CHANNEL@", literal(kBridgeChannel));
  replaceAll(s, "@METHODS@", literal(Bridge::methods()));
  replaceAll(s, "@OWN_HOST@", literal(facts.ownHost));
  replaceAll(s, "@HISTORY_URL@", literal(facts.historyUrl));
  // The same name the engine gives the server, so the footer and the stored result agree.
  replaceAll(s, "@PLATFORM@", literal(platformName()));
  return s;
}

std::string replyMessage(int64_t id, const BridgeAnswer& answer) {
  Json args = Json::array();
  // A failure sends its error text even if a value is set; success without a value leaves args
  // empty, and the promise resolves with undefined.
  if (!answer.ok)
    args.push_back(answer.error);
  else if (answer.value)
    args.push_back(*answer.value);
  return literal(Json{{"reply", id}, {"ok", answer.ok}, {"args", std::move(args)}});
}

std::string eventMessage(const std::string& name, const std::optional<Json>& payload) {
  Json args = Json::array();
  // The payload is pushed as one element, so the array [1,2] becomes [[1,2]] and reaches a
  // listener as a single argument.
  if (payload) args.push_back(*payload);
  return literal(Json{{"event", name}, {"args", std::move(args)}});
}

}  // namespace torvak::shell
