#include "shell/bridge_script.h"

#include "app/torvak.h"

namespace torvak::shell {

namespace {

// Calls go out as {"id", "method", "args"} (or {"ready": true}); the shell answers through
// __torvakBridge.reply and sends events through __torvakBridge.event. Events that arrive before the
// first listener of their name are held and replayed to it in order.
constexpr const char* kScript = R"JS(
(() => {
  'use strict';
  const channel = window.webkit.messageHandlers[@CHANNEL@];
  const post = (m) => channel.postMessage(JSON.stringify(m));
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
  };
  Object.defineProperty(window, 'App', { value: app, enumerable: true });
  Object.defineProperty(window, '__torvakBridge', { value: Object.freeze(internal) });
  Object.defineProperty(window, 'TORVAK_OWN_HOST', { value: @OWN_HOST@, enumerable: true });
  Object.defineProperty(window, 'TORVAK_PLATFORM', { value: @PLATFORM@, enumerable: true });
  post({ ready: true });
})();
)JS";

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
  for (auto pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

std::string literal(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string bridgeScript(const std::string& ownHost) {
  std::string s = kScript;
  replaceAll(s, "@CHANNEL@", literal(kBridgeChannel));
  replaceAll(s, "@METHODS@", literal(Bridge::methods()));
  replaceAll(s, "@OWN_HOST@", literal(ownHost));
  // The same name the engine gives the server, so the footer and the stored result agree.
  replaceAll(s, "@PLATFORM@", literal(platformName()));
  return s;
}

}  // namespace torvak::shell
