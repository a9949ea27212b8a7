// The shells' bridge script, as the native build prints it, in headless Chromium: once over a stand-in
// of WebView2's window.chrome.webview (the Windows window), once over WebKit's message handler (the
// GTK window). The host side is a stub here; the page's own tests use the stub bridge instead.
"use strict";

const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { pathToFileURL } = require("node:url");
const { launch } = require("./browser");

const ROOT = path.resolve(__dirname, "../../..");
const DUMP = process.env.TORVAK_BRIDGE_DUMP || path.join(ROOT, "build/tests/bridge_script_dump");
const PAGE_URL = pathToFileURL(path.join(ROOT, "frontend/src/index.html")).href;
const METHODS = ["StartTest", "AbortTest", "GetInfo", "Version", "OpenURL", "CopyText", "CheckUpdates", "RestartApp"];

// The host's end of each transport: what the script posts lands in __host.posted (as text), and
// __host.deliver(message) hands the script one of the shell's messages. With __host.answers set, calls
// are answered as a shell would, after a turn of the event loop.
function hostStub(transport) {
  window.__host = { posted: [], answers: null };
  const answer = (text) => {
    window.__host.posted.push(text);
    const m = JSON.parse(text);
    const answers = window.__host.answers;
    if (m.ready || !answers) return;
    const value = answers[m.method];
    setTimeout(() => window.__host.deliver({ reply: m.id, ok: true, args: value === undefined ? [] : [value] }));
  };
  if (transport === "webview2") {
    const listeners = [];
    window.chrome = window.chrome || {};
    window.chrome.webview = {
      postMessage: answer,
      addEventListener: (type, fn) => { if (type === "message") listeners.push(fn); },
    };
    window.__host.deliver = (m) => listeners.forEach((fn) => fn({ data: m }));
  } else {
    window.webkit = { messageHandlers: { torvak: { postMessage: answer } } };
    window.__host.deliver = (m) => window.__torvakBridge.receive(m);
  }
}

let context;
const scripts = {};

before(async () => {
  for (const t of ["webview2", "webkit"]) scripts[t] = execFileSync(DUMP, [t, "speedtest.example"], { encoding: "utf8" });
  context = await launch();
});

after(async () => {
  await context?.close();
});

// A tab with the host stub and the bridge installed before any script of the document runs.
async function open(t, transport, url = "about:blank", answers = null) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  t.after(async () => {
    await page.close();
    assert.deepEqual(errors, [], "script errors on the page");
  });
  await page.addInitScript(hostStub, transport);
  await page.addInitScript((a) => { window.__host.answers = a; }, answers);
  await page.addInitScript({ content: scripts[transport] });
  await page.goto(url);
  return page;
}

for (const transport of ["webview2", "webkit"]) {
  describe(`bridge over ${transport}`, () => {
    test("tells the shell it is ready, then carries calls and their answers", async (t) => {
      const page = await open(t, transport);
      const got = await page.evaluate(async (methods) => {
        const posted = () => window.__host.posted.map((s) => JSON.parse(s));
        const first = posted()[0];
        const shape = methods.every((m) => typeof window.App[m] === "function") && typeof window.App.on === "function";
        const version = window.App.Version();
        const copy = window.App.CopyText("Měření ✓");
        const abort = window.App.AbortTest();
        const calls = posted().slice(1);
        const [v, c, a] = calls.map((m) => m.id);
        window.__host.deliver({ reply: c, ok: true, args: [true] });
        window.__host.deliver({ reply: v, ok: true, args: ["1.4.2"] });
        window.__host.deliver({ reply: a, ok: true, args: [] });
        const failing = window.App.StartTest("auto", "torvak");
        window.__host.deliver({ reply: posted().at(-1).id, ok: false, args: ["no such method"] });
        const refused = await failing.then(() => "resolved", (e) => e instanceof Error && e.message);
        return {
          first, shape, calls, refused, host: window.TORVAK_OWN_HOST, history: window.TORVAK_HISTORY_URL,
          answers: [await version, await copy, await abort],
        };
      }, METHODS);
      assert.deepEqual(got.first, { ready: true });
      assert.ok(got.shape, "window.App lacks a method");
      assert.deepEqual(got.calls.map(({ method, args }) => ({ method, args })), [
        { method: "Version", args: [] }, { method: "CopyText", args: ["Měření ✓"] }, { method: "AbortTest", args: [] }]);
      assert.equal(new Set(got.calls.map((m) => m.id)).size, 3, "call ids repeat");
      // Answers settle their own promise, in whatever order they come; a method without a result
      // resolves with nothing.
      assert.deepEqual(got.answers, ["1.4.2", true, undefined]);
      assert.equal(got.refused, "no such method");
      assert.equal(got.host, "speedtest.example");
      assert.equal(got.history, "https://speedtest.example/stats");
    });

    test("holds events until their first listener and passes payloads as sent", async (t) => {
      const page = await open(t, transport);
      const got = await page.evaluate(async () => {
        const seen = [];
        window.__host.deliver({ event: "progress", args: [{ phase: "ping", pingMs: 4.5 }] });
        window.__host.deliver({ event: "progress", args: [{ phase: "download", mbps: 93.4 }] });
        window.__host.deliver({ event: "aborted", args: [] });
        window.App.on("progress", (p) => seen.push(["progress", p.phase]));
        window.App.on("aborted", (...args) => seen.push(["aborted", args.length]));
        await new Promise((r) => setTimeout(r, 0));
        window.__host.deliver({ event: "failed", args: ["ping selhal"] });
        window.App.on("failed", (m) => seen.push(["failed", m]));
        await new Promise((r) => setTimeout(r, 0));
        window.__host.deliver({ event: "progress", args: [{ phase: "upload" }] });
        return seen;
      });
      assert.deepEqual(got, [["progress", "ping"], ["progress", "download"], ["aborted", 0],
        ["failed", "ping selhal"], ["progress", "upload"]]);
    });

    test("ignores messages that are not the shell's", async (t) => {
      const page = await open(t, transport);
      const answered = await page.evaluate(async () => {
        const version = window.App.Version();
        for (const m of [null, "text", 7, [], {}, { reply: "1", ok: true, args: ["x"] }, { reply: 99, ok: true, args: [] },
          { event: 5, args: [] }, { event: "progress" }, { reply: 1, ok: true, args: "1.4.2" }])
          window.__host.deliver(m);
        window.__host.deliver({ reply: 1, ok: true, args: ["1.4.2"] });
        return version;
      });
      assert.equal(answered, "1.4.2");
    });
  });
}

// The real page over the Windows transport: its start-up calls go through the bridge and their answers
// reach the footer.
test("the page starts over the WebView2 bridge", async (t) => {
  const page = await open(t, "webview2", PAGE_URL, {
    Version: "1.4.2",
    GetInfo: { mode: "LAN", server: "http://192.168.14.20", localIp: "192.168.14.33", processedString: "",
      publicIp: "198.51.100.4", isp: "Example ISP", city: "Praha", region: "", country: "CZ", loc: "",
      detect: "Domácí síť ověřena" },
  });
  await page.waitForFunction(() => window.__host.posted.some((s) => JSON.parse(s).method === "CheckUpdates"));
  const methods = await page.evaluate(() => window.__host.posted.map((s) => JSON.parse(s).method ?? "ready"));
  assert.equal(methods[0], "ready");
  assert.ok(methods.includes("Version") && methods.includes("GetInfo"), methods.join());
  await page.waitForFunction(() => document.body.textContent.includes("1.4.2"));
  await page.waitForFunction(() => document.body.textContent.includes("198.51.100.4"));
});
