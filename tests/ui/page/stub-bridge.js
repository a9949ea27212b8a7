// Stand-in for the shell's bridge: the same window.App surface, driven by the tests
// through window.__stub. Injected before the page's own script runs.
(() => {
  const METHODS = ["StartTest", "AbortTest", "GetInfo", "Version", "OpenURL", "CopyText", "CheckUpdates", "RestartApp"];

  const stub = {
    // Every call in order: { method, args, settled }.
    calls: [],
    // Answer per method: a value, or a function of the arguments returning one.
    // "manual" leaves the call pending until resolve()/reject().
    answers: {
      StartTest: true,
      AbortTest: undefined,
      GetInfo: () => ({
        mode: "Internet", server: "https://speedtest.torvak.cz", localIp: "192.168.1.10",
        processedString: "", publicIp: "203.0.113.7", isp: "Example ISP", city: "Brno",
        region: "", country: "CZ", loc: "", detect: "",
      }),
      Version: "1.4.2",
      OpenURL: undefined,
      CopyText: true,
      CheckUpdates: undefined,
      RestartApp: true,
    },
    // Methods whose calls reject with this message instead of answering.
    failures: {},
    listeners: {},
    buffered: [],
    pending: [],

    emit(name, ...payload) {
      const ls = stub.listeners[name];
      if (!ls || ls.size === 0) {
        stub.buffered.push([name, payload]);
        return;
      }
      for (const l of [...ls]) l(...payload);
    },
    // Settle a pending call of a method: the oldest, or the one at index `at` among that
    // method's pending calls (negative counts from the newest).
    resolve(method, value, at = 0) {
      stub.take(method, at).resolve(value);
    },
    reject(method, message, at = 0) {
      stub.take(method, at).reject(new Error(message));
    },
    take(method, at = 0) {
      const mine = stub.pending.filter((p) => p.method === method);
      const p = mine.at(at);
      if (!p) throw new Error("no pending call of " + method + " at " + at);
      return stub.pending.splice(stub.pending.indexOf(p), 1)[0];
    },
    count(method) {
      return stub.calls.filter((c) => c.method === method).length;
    },
    argsOf(method) {
      return stub.calls.filter((c) => c.method === method).map((c) => c.args);
    },
  };

  const App = {
    on(name, listener) {
      (stub.listeners[name] ||= new Set()).add(listener);
      // Deliver what was sent before anyone listened, in order.
      const held = stub.buffered.filter(([n]) => n === name);
      stub.buffered = stub.buffered.filter(([n]) => n !== name);
      for (const [, payload] of held) listener(...payload);
      return () => stub.listeners[name].delete(listener);
    },
  };
  for (const method of METHODS) {
    App[method] = (...args) => {
      const call = { method, args, settled: false };
      stub.calls.push(call);
      return new Promise((resolve, reject) => {
        const done = (f) => (v) => { call.settled = true; f(v); };
        if (method in stub.failures) return done(reject)(new Error(stub.failures[method]));
        const a = stub.answers[method];
        if (a === "manual") return stub.pending.push({ method, resolve: done(resolve), reject: done(reject) });
        // A copy, as a decoded JSON answer would be.
        const v = typeof a === "function" ? a(...args) : a;
        done(resolve)(v === undefined ? undefined : JSON.parse(JSON.stringify(v)));
      });
    };
  }

  window.App = App;
  window.__stub = stub;
  // The shell's name of the platform; a test may change or delete it before the page loads.
  window.TORVAK_PLATFORM = "Linux";
})();
