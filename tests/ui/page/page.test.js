// The page in headless Chromium against the stub bridge.
"use strict";

const { describe, test, before, after } = require("node:test");
const assert = require("node:assert/strict");
const fs = require("node:fs");
const path = require("node:path");
const zlib = require("node:zlib");
const { pathToFileURL } = require("node:url");
const { launch } = require("./browser");

const ROOT = path.resolve(__dirname, "../../..");
const PAGE_URL = pathToFileURL(path.join(ROOT, "frontend/src/index.html")).href;
const STUB = path.join(__dirname, "stub-bridge.js");
const ARTIFACTS = process.env.UI_ARTIFACTS || path.join(ROOT, "build/ui-artifacts");

// CRC-32 of PNG chunks, by table: Node 18's zlib has no crc32.
const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// The result image is answered here, never by a server.
const IMAGE_BASE = "http://127.0.0.1:9/results/image.png?id=abc";
const RESULT_PNG = solidPng(480, 270, [14, 60, 110]);

// A plain PNG of one colour, to stand in for the server's result image.
function solidPng(width, height, [r, g, b]) {
  const chunk = (type, data) => {
    const len = Buffer.alloc(4);
    len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([len, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array(width).fill([r, g, b]).flat())]);
  return Buffer.concat([Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]), chunk("IHDR", header),
    chunk("IDAT", zlib.deflateSync(Buffer.concat(Array(height).fill(row)))), chunk("IEND", Buffer.alloc(0))]);
}

const LAN_INFO = {
  mode: "LAN", server: "http://192.168.14.20", localIp: "192.168.14.33", processedString: "",
  publicIp: "198.51.100.4", isp: "Example ISP", city: "Praha", region: "", country: "CZ", loc: "",
  detect: "Domácí síť ověřena (certifikát speedtest.torvak.cz)",
};

const RESULT = {
  mode: "Internet", server: "https://speedtest.torvak.cz", pingMs: 4.321, jitterMs: 0.5,
  dlMbps: 934.6, ulMbps: 88.25, testId: "abc123", shareUrl: "https://speedtest.torvak.cz/results/?id=abc123",
  imageUrl: IMAGE_BASE, telemetry: "ok", finishedAt: "15.12.2026 9:41:02", target: "TORVAK Internet",
  targetHost: "speedtest.torvak.cz",
};

let context;

before(async () => {
  context = await launch();
  fs.mkdirSync(ARTIFACTS, { recursive: true });
});

after(async () => {
  await context?.close();
});

// Opens the page on a fresh tab with the stub configured before the page's script runs.
// Returns once the start-up sequence has called CheckUpdates. A script error fails the test.
// platform: the shell's platform name; null leaves it undefined.
async function openPage(t, { answers = {}, failures = {}, viewport = { width: 1000, height: 900 }, ownHost,
  historyUrl, platform } = {}) {
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  t.after(async () => {
    await page.close();
    assert.deepEqual(errors, [], "script errors on the page");
  });
  const requests = [];
  page.on("request", (r) => requests.push(r.url()));
  await page.route("http://127.0.0.1:9/**", (route) =>
    route.fulfill({ contentType: "image/png", body: RESULT_PNG }));
  await page.setViewportSize(viewport);
  await page.addInitScript({ path: STUB });
  // An undefined in the arguments reaches the page as null: say "keep" outright.
  await page.addInitScript(([a, f, host, history, keep, platform]) => {
    Object.assign(window.__stub.answers, a);
    Object.assign(window.__stub.failures, f);
    if (host) window.TORVAK_OWN_HOST = host;
    if (history) window.TORVAK_HISTORY_URL = history;
    if (keep) return;
    if (platform === null) delete window.TORVAK_PLATFORM;
    else window.TORVAK_PLATFORM = platform;
  }, [answers, failures, ownHost, historyUrl, platform === undefined, platform]);
  await page.goto(PAGE_URL);
  await page.waitForFunction(() => window.__stub.count("CheckUpdates") === 1);
  page.requests = requests;
  return page;
}

const emit = (page, name, payload) =>
  page.evaluate(([n, p, bare]) => (bare ? window.__stub.emit(n) : window.__stub.emit(n, p)),
    [name, payload, payload === undefined]);
const calls = (page, method) => page.evaluate((m) => window.__stub.argsOf(m), method);
// Lets answers settled by the stub reach the page's awaiting code.
const settle = (page) => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
const text = (page, sel) => page.locator(sel).textContent();
const hasClass = (page, sel, cls) => page.locator(sel).evaluate((el, c) => el.classList.contains(c), cls);
const shown = (page, sel) => page.locator(sel).isVisible();

// What the state table tells apart: status line, dot, start button, switches.
function readState(page) {
  return page.evaluate(() => {
    const sw = [...document.querySelectorAll("#modes button, #targets button")];
    const go = document.getElementById("go");
    return {
      status: document.getElementById("status").textContent,
      dot: document.getElementById("dot").className,
      go: go.textContent,
      stop: go.classList.contains("stop"),
      disabled: sw.every((b) => b.disabled) ? "all" : sw.some((b) => b.disabled) ? "some" : "none",
    };
  });
}

// Start button and switches only.
const controls = async (page) => {
  const { go, stop, disabled } = await readState(page);
  return { go, stop, disabled };
};

const IDLE_BUTTON = { go: "SPUSTIT TEST", stop: false, disabled: "none" };
const RUNNING = { go: "ZASTAVIT", stop: true, disabled: "all" };

async function startTest(page) {
  await page.click("#go");
  await page.waitForFunction(() => window.__stub.calls.at(-1).settled);
}

describe("start-up", () => {
  test("asks the version, the connection info for the selected mode and the updates, and shows ready", async (t) => {
    const page = await openPage(t);
    assert.deepEqual(await page.evaluate(() => window.__stub.calls.map((c) => [c.method, c.args])),
      [["Version", []], ["GetInfo", ["auto"]], ["CheckUpdates", []]]);
    assert.equal(await text(page, "#foot"), "TORVAK Speedtest pro Linux · verze 1.4.2");
    assert.deepEqual(await readState(page),
      { status: "Připraveno · měří se přes internet", dot: "dot ok", ...IDLE_BUTTON });
    assert.equal(await text(page, "#ip"), "203.0.113.7");
    assert.equal(await text(page, "#loc"), "Example ISP · Brno, CZ");
    assert.equal(await text(page, "#srv"), "TORVAK · Internet");
    assert.equal(await text(page, "#srvurl"), "speedtest.torvak.cz · přes internet");
    assert.equal(await page.getAttribute("#hist", "title"), "Otevřít historii měření (speedtest.torvak.cz/stats)");
    // Both gauges start empty and dimmed.
    for (const g of ["#gdl", "#gul"]) {
      assert.equal(await text(page, `${g} .num`), "–");
      assert.ok(await hasClass(page, g, "dim"));
      assert.equal(await page.locator(`${g} .tick`).count(), 6);
    }
    assert.deepEqual(page.requests, [PAGE_URL], "nothing but the page itself is loaded");
  });

  test("a failing Version keeps the footer and a failing CheckUpdates is ignored", async (t) => {
    const page = await openPage(t, { failures: { Version: "no", CheckUpdates: "offline" } });
    assert.equal(await text(page, "#foot"), "TORVAK Speedtest pro Linux");
    assert.deepEqual(await calls(page, "GetInfo"), [["auto"]]);
    assert.equal((await readState(page)).dot, "dot ok");
  });

  test("the footer names the platform the shell reports", async (t) => {
    const CASES = [
      { platform: "Windows", foot: "TORVAK Speedtest pro Windows · verze 1.4.2" },
      { platform: null, foot: "TORVAK Speedtest · verze 1.4.2" },
      { platform: null, failures: { Version: "no" }, foot: "TORVAK Speedtest" },
    ];
    for (const c of CASES) {
      const page = await openPage(t, { platform: c.platform, failures: c.failures });
      assert.equal(await text(page, "#foot"), c.foot, JSON.stringify(c));
    }
  });

  test("loading, then no connection info: cells keep what they showed", async (t) => {
    const page = await openPage(t, { answers: { GetInfo: "manual" } });
    assert.deepEqual(await readState(page), { status: "Zjišťuji připojení…", dot: "dot run", ...IDLE_BUTTON });
    await page.evaluate(() => window.__stub.reject("GetInfo", "časový limit vypršel"));
    assert.deepEqual(await readState(page),
      { status: "Nelze zjistit připojení: časový limit vypršel", dot: "dot err", ...IDLE_BUTTON });
    assert.equal(await text(page, "#ip"), "…");
    assert.equal(await text(page, "#srv"), "…", "target torvak without connection info keeps the server cell");
  });
});

describe("state table", () => {
  // Each end event from a running test, one after another on the same page, so every
  // end state is also checked as the state a new start leaves from.
  const ENDS = [
    { name: "done, saved", event: "done", payload: RESULT,
      state: { status: "Měření dokončeno", dot: "dot ok" }, warn: "", share: true },
    { name: "done, not saved", event: "done", payload: { ...RESULT, telemetry: "HTTP 500", testId: "" },
      state: { status: "Měření dokončeno, ale neuložilo se", dot: "dot err" },
      warn: "Uložení do historie selhalo: HTTP 500", share: false },
    { name: "failed", event: "failed", payload: "Stahování: spojení přerušeno <b>x</b>",
      state: { status: "Chyba měření", dot: "dot err" }, warn: "Stahování: spojení přerušeno <b>x</b>", share: false },
    { name: "aborted", event: "aborted", payload: undefined,
      state: { status: "Měření přerušeno", dot: "dot" }, warn: "", share: false },
  ];

  test("start, running and every end state", async (t) => {
    const page = await openPage(t);
    for (const c of ENDS) {
      await startTest(page);
      assert.deepEqual(await controls(page), RUNNING, c.name);
      assert.equal(await text(page, "#warn"), "", "a start empties the warning line");
      assert.equal(await shown(page, "#share"), false, "a start hides the share box");

      await emit(page, "progress", { phase: "download", mbps: 250, pingMs: 0, jitterMs: 0, fraction: 0.5 });
      assert.deepEqual(await readState(page), { status: "Měřím stahování…", dot: "dot run", ...RUNNING });

      await emit(page, c.event, c.payload);
      assert.deepEqual(await readState(page), { ...c.state, ...IDLE_BUTTON }, c.name);
      assert.equal(await text(page, "#warn"), c.warn, c.name);
      assert.equal(await shown(page, "#share"), c.share, c.name);
    }
    assert.deepEqual(await calls(page, "StartTest"), ENDS.map(() => ["auto", "torvak"]));
  });

  test("end states keep or clear the measured values", async (t) => {
    const page = await openPage(t);
    const values = () => page.evaluate(() => ({
      dl: document.querySelector("#gdl .num").textContent,
      ping: document.getElementById("ping").textContent,
      bar: document.getElementById("bar").style.width,
    }));
    const reach = async () => {
      await startTest(page);
      await emit(page, "progress", { phase: "ping", mbps: 0, pingMs: 12.34, jitterMs: 0.5, fraction: 1 });
      await emit(page, "progress", { phase: "download", mbps: 321.4, pingMs: 0, jitterMs: 0, fraction: 0.4 });
    };
    await reach();
    await emit(page, "failed", "chyba");
    assert.deepEqual(await values(), { dl: "321", ping: "12.3 ms", bar: "40%" }, "failed keeps what the test reached");
    await reach();
    await emit(page, "aborted");
    assert.deepEqual(await values(), { dl: "321", ping: "12.3 ms", bar: "0%" }, "aborted empties the bar");
    await reach();
    await emit(page, "done", RESULT);
    assert.deepEqual(await values(), { dl: "935", ping: "4.32 ms", bar: "100%" }, "done shows the result");
  });

  test("progress phases set status, gauges and bar", async (t) => {
    const page = await openPage(t);
    await startTest(page);
    const view = () => page.evaluate(() => ({
      status: document.getElementById("status").textContent,
      dl: document.querySelector("#gdl .num").textContent,
      ul: document.querySelector("#gul .num").textContent,
      bar: document.getElementById("bar").style.width,
    }));
    const STEPS = [
      [{ phase: "detect" }, { status: "Hledám server…", dl: "–", ul: "–", bar: "0%" }],
      [{ phase: "select" }, { status: "Vybírám nejrychlejší server podle pingu…", dl: "–", ul: "–", bar: "0%" }],
      [{ phase: "ping", pingMs: 3, jitterMs: 1, fraction: 0.25 }, { status: "Měřím odezvu…", dl: "–", ul: "–", bar: "25%" }],
      [{ phase: "download", mbps: 55.55, fraction: 1.7 }, { status: "Měřím stahování…", dl: "55.5", ul: "–", bar: "100%" }],
      [{ phase: "download-done", mbps: 61.26 }, { status: "Měřím stahování…", dl: "61.3", ul: "–", bar: "100%" }],
      [{ phase: "upload", mbps: 12, fraction: -1 }, { status: "Měřím odesílání…", dl: "61.3", ul: "12.0", bar: "0%" }],
      [{ phase: "something-new" }, { status: "Měřím odesílání…", dl: "61.3", ul: "12.0", bar: "0%" }],
      [{ phase: "telemetry" }, { status: "Ukládám výsledek…", dl: "61.3", ul: "12.0", bar: "0%" }],
    ];
    for (const [p, want] of STEPS) {
      await emit(page, "progress", { mbps: 0, pingMs: 0, jitterMs: 0, fraction: 0, ...p });
      assert.deepEqual(await view(), want, p.phase);
    }
  });

  test("a refused start puts the controls back and keeps the status line", async (t) => {
    const page = await openPage(t, { answers: { StartTest: false } });
    await emit(page, "progress", { phase: "download", mbps: 80, pingMs: 0, jitterMs: 0, fraction: 0.3 });
    await startTest(page);
    assert.deepEqual(await readState(page), { status: "Měřím stahování…", dot: "dot run", ...IDLE_BUTTON });
    assert.equal(await text(page, "#gdl .num"), "–", "the clearing done by the start remains");
  });

  test("a start that fails outright also gives the controls back", async (t) => {
    const page = await openPage(t, { failures: { StartTest: "bridge gone" } });
    await startTest(page);
    assert.deepEqual(await controls(page), IDLE_BUTTON);
    assert.equal(await text(page, "#warn"), "bridge gone");
  });

  test("while running: stop asks AbortTest, switches and restart do nothing", async (t) => {
    const page = await openPage(t);
    await emit(page, "update-ready", { version: "1.5.0" });
    await startTest(page);
    await page.click("#go");
    await page.click("#modes [data-m=lan]", { force: true });
    await page.click("#targets [data-t=ookla]", { force: true });
    await page.click("#updbtn");
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.deepEqual(await calls(page, "AbortTest"), [[]]);
    assert.deepEqual(await calls(page, "GetInfo"), [["auto"]]);
    assert.deepEqual(await calls(page, "RestartApp"), []);
    assert.ok(await hasClass(page, "#modes [data-m=auto]", "on"));
    assert.ok(await hasClass(page, "#targets [data-t=torvak]", "on"));
    assert.deepEqual(await controls(page), RUNNING, "stays running until an end event");

    await emit(page, "aborted");
    await page.click("#modes [data-m=lan]");
    await page.click("#targets [data-t=ookla-o2]");
    await startTest(page);
    assert.deepEqual((await calls(page, "StartTest")).at(-1), ["lan", "ookla-o2"]);
  });

  test("mode click reads the info again, also for the selected mode; target click does not", async (t) => {
    const page = await openPage(t, { answers: { GetInfo: LAN_INFO } });
    await page.click("#modes [data-m=lan]");
    await page.click("#modes [data-m=lan]");
    await page.click("#targets [data-t=ookla-tmobile]");
    assert.deepEqual(await calls(page, "GetInfo"), [["auto"], ["lan"], ["lan"]]);
    assert.deepEqual(await page.evaluate(() =>
      [...document.querySelectorAll("#modes .on, #targets .on")].map((b) => b.dataset.m || b.dataset.t)),
    ["lan", "ookla-tmobile"]);
    assert.equal(await text(page, "#srv"), "Ookla – T-Mobile Czechia");
    assert.equal(await text(page, "#srvurl"), "Praha / Brno – podle pingu · výsledek se uloží do historie TORVAK");
  });
});

describe("late connection info", () => {
  const LATE = {
    mode: "Internet", server: "https://speedtest.torvak.cz", localIp: "10.0.0.5", processedString: "",
    publicIp: "203.0.113.99", isp: "Late ISP", city: "Ostrava", region: "", country: "CZ", loc: "", detect: "",
    link: { type: "wifi", summary: "Wi-Fi late", rxMbps: 300 },
  };
  const ANNOUNCED = { target: "ookla", name: "CETIN Praha", host: "speedtest.cetin.cz:8080" };
  const cells = (page) => page.evaluate(() => ({
    srv: srv.textContent, srvurl: srvurl.textContent, ip: ip.textContent,
    link: link.classList.contains("show") ? ltext.textContent : null,
  }));

  // The start-up GetInfo is still out when the user starts an Ookla test.
  const CASES = [
    { name: "answer during the test", answer: LATE,
      state: { status: "Měřím stahování…", dot: "dot run", ...RUNNING }, ip: "203.0.113.99", link: "Wi-Fi late" },
    { name: "answer after the test finished", answer: LATE, done: true,
      state: { status: "Měření dokončeno", dot: "dot ok", ...IDLE_BUTTON }, ip: "203.0.113.99", link: "Wi-Fi late" },
    { name: "answer after the test sent its own record", answer: LATE, info: LAN_INFO,
      state: { status: "Měřím stahování…", dot: "dot run", ...RUNNING }, ip: "192.168.14.33", link: null },
    { name: "rejection during the test", reject: "časový limit vypršel",
      state: { status: "Měřím stahování…", dot: "dot run", ...RUNNING }, ip: "…", link: null },
    { name: "rejection after the test finished", reject: "časový limit vypršel", done: true,
      state: { status: "Měření dokončeno", dot: "dot ok", ...IDLE_BUTTON }, ip: "…", link: null },
  ];

  test("a late start-up answer leaves the test's status and target alone", async (t) => {
    for (const c of CASES) {
      const page = await openPage(t, { answers: { GetInfo: "manual" } });
      await page.click("#targets [data-t=ookla]");
      await startTest(page);
      if (c.info) await emit(page, "info", c.info);
      await emit(page, "target", ANNOUNCED);
      await emit(page, "progress", { phase: "download", mbps: 250, pingMs: 0, jitterMs: 0, fraction: 0.5 });
      if (c.done) await emit(page, "done", RESULT);

      if (c.reject) await page.evaluate((m) => window.__stub.reject("GetInfo", m), c.reject);
      else await page.evaluate((a) => window.__stub.resolve("GetInfo", a), c.answer);
      await settle(page);
      assert.deepEqual(await readState(page), c.state, c.name);
      assert.deepEqual(await cells(page),
        { srv: "CETIN Praha", srvurl: "speedtest.cetin.cz:8080", ip: c.ip, link: c.link }, c.name);
    }
  });

  test("only the newest request answers", async (t) => {
    const page = await openPage(t, { answers: { GetInfo: "manual" } });
    await page.click("#modes [data-m=lan]");
    await page.click("#modes [data-m=wan]");
    assert.deepEqual(await calls(page, "GetInfo"), [["auto"], ["lan"], ["wan"]]);
    const READY = { status: "Připraveno · měří se přes internet", dot: "dot ok", ...IDLE_BUTTON };
    const SHOWN = { srv: "TORVAK · Internet", srvurl: "speedtest.torvak.cz · přes internet", ip: "203.0.113.99",
      link: "Wi-Fi late" };

    await page.evaluate((a) => window.__stub.resolve("GetInfo", a, -1), LATE);
    await settle(page);
    assert.deepEqual(await readState(page), READY);
    assert.deepEqual(await cells(page), SHOWN);
    // The older ones, newest first: an answer and a rejection, both dropped.
    await page.evaluate((a) => window.__stub.resolve("GetInfo", a, -1), LAN_INFO);
    await page.evaluate(() => window.__stub.reject("GetInfo", "zrušeno"));
    await settle(page);
    assert.deepEqual(await readState(page), READY);
    assert.deepEqual(await cells(page), SHOWN);
  });

  test("a refused start does not leave the line loading", async (t) => {
    const page = await openPage(t, { answers: { GetInfo: "manual", StartTest: false } });
    await page.click("#go");
    await page.waitForFunction(() => window.__stub.count("GetInfo") === 2);
    assert.deepEqual(await calls(page, "GetInfo"), [["auto"], ["auto"]], "asked again");
    await page.evaluate((a) => window.__stub.resolve("GetInfo", a), LAN_INFO);
    await settle(page);
    assert.deepEqual(await readState(page), { status: "Zjišťuji připojení…", dot: "dot run", ...IDLE_BUTTON });
    await page.evaluate((a) => window.__stub.resolve("GetInfo", a), LATE);
    await settle(page);
    assert.deepEqual(await readState(page), { status: "Připraveno · měří se přes internet", dot: "dot ok", ...IDLE_BUTTON });
  });
});

describe("formats and gauges", () => {
  test("millisecond format", async (t) => {
    const page = await openPage(t);
    const CASES = [[0.5, "0.50"], [9.996, "10.00"], [12.34, "12.3"], [0, "–"], [-1, "–"], [null, "–"],
      [undefined, "–"], [10, "10.0"], [150.25, "150.3"]];
    assert.deepEqual(await page.evaluate((cs) => cs.map(([v]) => fmt(v)), CASES), CASES.map(([, s]) => s));
    await emit(page, "progress", { phase: "ping", mbps: 0, pingMs: 0.5, jitterMs: 9.996, fraction: 0.1 });
    assert.equal(await text(page, "#ping"), "0.50 ms");
    assert.equal(await text(page, "#jitter"), "10.00 ms");
    assert.equal(await page.locator("#ping .u").textContent(), " ms", "the unit keeps its small style");
  });

  test("frac maps speeds onto the ring", async (t) => {
    const page = await openPage(t);
    const CASES = [[0, 0], [-5, 0], [NaN, 0], [undefined, 0], [5, 0.1], [10, 0.2], [50, 0.4097], [100, 0.5],
      [500, 0.6747], [1000, 0.75], [1500, 0.7943], [2500, 0.85], [5000, 0.925], [10000, 1], [12000, 1]];
    const got = await page.evaluate((vs) => vs.map((v) => frac(v === "NaN" ? NaN : v)),
      CASES.map(([v]) => (Number.isNaN(v) ? "NaN" : v)));
    CASES.forEach(([v, want], i) => assert.ok(Math.abs(got[i] - want) < 1e-4, `frac(${v}) = ${got[i]}, want ${want}`));
  });

  test("ring geometry: ends, top, tick labels", async (t) => {
    const page = await openPage(t);
    const g = await page.evaluate(() => ({
      len: LEN, start: pt(0, 112), top: pt(0.5, 112), end: pt(1, 112), arc: arc(112),
      track: document.querySelector("#gdl .track").getAttribute("d"),
      ticks: [...document.querySelectorAll("#gdl .tick")].map((e) =>
        [e.textContent, +e.getAttribute("x"), +e.getAttribute("y"), e.getAttribute("text-anchor")]),
    }));
    const near = (a, b, msg) => assert.ok(Math.abs(a - b) < 0.06, `${msg}: ${a} vs ${b}`);
    near(g.len, 527.79, "LEN");
    near(g.start[0], 70.80, "start x"); near(g.start[1], 219.20, "start y");
    near(g.top[0], 150, "top x"); near(g.top[1], 28, "top y");
    near(g.end[0], 229.20, "end x"); near(g.end[1], 219.20, "end y");
    assert.match(g.arc, /^M\s*70\.8\d*\s+219\.19\d*\s+A\s*112\s+112\s+0\s+1\s+1\s+229\.19\d*\s+219\.19\d*$/);
    assert.equal(g.track, g.arc);
    const TICKS = [["0", 55.3, 238.8], ["10", 17.6, 123], ["100", 150, 10], ["1G", 273.8, 92.7], ["2.5G", 283.6, 154.5],
      ["10G", 244.8, 238.8]];
    assert.deepEqual(g.ticks.map(([label, , , anchor]) => [label, anchor]), TICKS.map(([label]) => [label, "middle"]));
    TICKS.forEach(([label, x, y], i) => {
      near(g.ticks[i][1], x, `${label} x`);
      near(g.ticks[i][2], y, `${label} y`);
    });
  });

  test("setGauge: number, dimming and arc", async (t) => {
    const page = await openPage(t);
    const CASES = [
      [0, "–", true, 0], [-3, "–", true, 0], [null, "–", true, 0], [0.04, "0.0", false, 0.0008],
      [10, "10.0", false, 0.2], [99.96, "100.0", false, null], [100, "100", false, 0.5],
      [100.4, "100", false, null], [100.5, "101", false, null], [12000, "12000", false, 1],
    ];
    for (const [v, num, dim, f] of CASES) {
      const got = await page.evaluate((x) => {
        const g = document.getElementById("gul");
        setGauge(g, x);
        const val = g.querySelector(".val");
        return { num: g.querySelector(".num").textContent, dim: g.classList.contains("dim"),
          offset: parseFloat(val.style.strokeDashoffset), dash: parseFloat(val.style.strokeDasharray), len: LEN };
      }, v);
      assert.equal(got.num, num, `number for ${v}`);
      assert.equal(got.dim, dim, `dim for ${v}`);
      assert.ok(Math.abs(got.dash - got.len) < 0.01, "one dash as long as the ring");
      if (f !== null) assert.ok(Math.abs(got.offset - got.len * (1 - f)) < 0.01, `offset for ${v}: ${got.offset}`);
    }
    assert.equal(await page.locator("#gdl .val").evaluate((e) => getComputedStyle(e).transitionDuration), "0.18s");
  });
});

describe("connection, target and link", () => {
  test("showInfo fills the address cell for LAN and internet records", async (t) => {
    const page = await openPage(t);
    const CASES = [
      [LAN_INFO, "192.168.14.33", "lokální síť · veřejná 198.51.100.4 · Praha, CZ"],
      [{ ...LAN_INFO, publicIp: "", city: "", country: "" }, "192.168.14.33", "lokální síť · veřejná ?"],
      [{ ...LAN_INFO, mode: "Internet", publicIp: "" }, "192.168.14.33", "Example ISP · Praha, CZ"],
      [{ ...LAN_INFO, mode: "Internet", localIp: "", publicIp: "", isp: "", city: "" }, "–", "CZ"],
      [{ ...LAN_INFO, mode: "Internet", isp: "<img src=x onerror=alert(1)>", city: "<i>Brno</i>" },
        "198.51.100.4", "<img src=x onerror=alert(1)> · <i>Brno</i>, CZ"],
    ];
    for (const [info, ip, loc] of CASES) {
      await emit(page, "info", info);
      assert.equal(await text(page, "#ip"), ip);
      assert.equal(await text(page, "#loc"), loc);
      assert.equal(await page.getAttribute("#loc", "title"), loc);
    }
    assert.equal(await page.locator("#loc *").count(), 0, "outside text never becomes markup");
  });

  test("showTarget with and without an announcement", async (t) => {
    const page = await openPage(t);
    await emit(page, "info", LAN_INFO);
    assert.equal(await text(page, "#srv"), "TORVAK · LAN");
    assert.equal(await text(page, "#srvurl"), "192.168.14.20 · Domácí síť ověřena (certifikát speedtest.torvak.cz)");
    await emit(page, "info", { ...LAN_INFO, detect: "" });
    assert.equal(await text(page, "#srvurl"), "192.168.14.20 · lokálně");
    assert.equal(await page.getAttribute("#srv", "title"), null, "only an announcement sets the tooltip");

    await emit(page, "target", { target: "ookla", name: "<b>CETIN</b> Praha", host: "" });
    assert.equal(await text(page, "#srv"), "<b>CETIN</b> Praha");
    assert.equal(await page.getAttribute("#srv", "title"), "<b>CETIN</b> Praha");
    assert.equal(await text(page, "#srvurl"), "");

    await page.click("#targets [data-t=ookla]");
    assert.equal(await text(page, "#srv"), "Ookla – nejrychlejší");
    assert.equal(await text(page, "#srvurl"), "vybere se z 10 nejbližších podle pingu · výsledek se uloží do historie TORVAK");
    assert.equal(await page.getAttribute("#srv", "title"), "<b>CETIN</b> Praha", "the tooltip stays");
    await page.click("#targets [data-t=torvak]");
    assert.equal(await text(page, "#srv"), "TORVAK · LAN");
  });

  test("showLink: icon, tooltip and the slow-Ethernet warning", async (t) => {
    const page = await openPage(t);
    const WARN_100 = "Síťová karta je připojena jen na 100 Mb/s – zkontrolujte kabel, port switche nebo nastavení rychlosti.";
    const CASES = [
      { link: { type: "ethernet", summary: "Ethernet 100 Mb/s", rxMbps: 100 }, slow: true, warn: WARN_100 },
      { link: { type: "ethernet", summary: "Ethernet", rxMbps: 99.5, note: "eth0" }, slow: true, warn: WARN_100,
        title: "Ethernet\neth0" },
      { link: { type: "ethernet", summary: "Ethernet 1 Gb/s", rxMbps: 1000 }, slow: false },
      { link: { type: "ethernet", summary: "Ethernet", rxMbps: 0 }, slow: false },
      { link: { type: "wifi", summary: "Wi-Fi 6 · 5 GHz", rxMbps: 300 }, slow: false, icon: "wifi" },
      { link: { type: "mystery", summary: "Něco <b>jiného</b>" }, slow: false, icon: "ethernet" },
    ];
    for (const c of CASES) {
      await emit(page, "info", { ...LAN_INFO, link: c.link });
      const got = await page.evaluate(() => ({
        show: link.classList.contains("show"), slow: link.classList.contains("slow"),
        text: ltext.textContent, title: link.title, icon: licon.innerHTML,
        warn: linkwarn.classList.contains("show") ? linkwarn.textContent : null,
      }));
      const want = { show: true, slow: c.slow, text: c.link.summary, title: c.title || c.link.summary, warn: c.warn || null };
      assert.deepEqual({ ...got, icon: undefined }, { ...want, icon: undefined }, JSON.stringify(c.link));
      if (c.icon) {
        assert.equal(got.icon, await page.evaluate((k) => {
          const e = document.createElement("span");
          e.innerHTML = LICON[k];
          return e.innerHTML;
        }, c.icon));
      }
    }
    // No record, or no summary: the box hides and the warning is left alone.
    await emit(page, "info", { ...LAN_INFO, link: { type: "ethernet", summary: "E", rxMbps: 100 } });
    await emit(page, "info", { ...LAN_INFO, link: { type: "ethernet", summary: "", rxMbps: 100 } });
    assert.equal(await shown(page, "#link"), false);
    assert.equal(await shown(page, "#linkwarn"), true);
    await emit(page, "info", LAN_INFO);
    assert.equal(await shown(page, "#link"), false);
  });

  test("full-link warning from a saved result, cleared by the next start", async (t) => {
    const page = await openPage(t);
    const full = "Výsledek odpovídá rychlosti připojení Wi-Fi";
    await emit(page, "info", { ...LAN_INFO, link: { type: "wifi", summary: "Wi-Fi", rxMbps: 866 } });
    await startTest(page);
    await emit(page, "done", { ...RESULT, telemetry: "HTTP 503", linkWarning: full });
    assert.equal(await shown(page, "#linkwarn"), false, "a result that was not saved shows no link warning");

    await startTest(page);
    await emit(page, "done", { ...RESULT, linkWarning: full });
    assert.equal(await text(page, "#linkwarn"), full);
    assert.ok(await hasClass(page, "#linkwarn", "good"));
    assert.ok(await hasClass(page, "#link", "full"));
    assert.equal(await page.locator("#licon").evaluate((e) => getComputedStyle(e).color), "rgb(61, 220, 132)");

    await startTest(page);
    assert.equal(await hasClass(page, "#link", "full"), false);
    assert.equal(await hasClass(page, "#linkwarn", "good"), false);
    assert.equal(await shown(page, "#linkwarn"), false);
  });

  test("a slow-Ethernet warning stays across a start; a full result turns it green", async (t) => {
    const page = await openPage(t);
    await emit(page, "info", { ...LAN_INFO, link: { type: "ethernet", summary: "Ethernet 100 Mb/s", rxMbps: 100 } });
    await startTest(page);
    assert.equal(await shown(page, "#linkwarn"), true);
    assert.ok(await hasClass(page, "#link", "slow"));
    await emit(page, "done", { ...RESULT, linkWarning: "Rychlost odpovídá 100 Mb/s síťové karty" });
    assert.deepEqual(await page.evaluate(() => [link.className, linkwarn.className]),
      ["link show full", "linkwarn show good"]);
  });
});

describe("update banners", () => {
  const NOTES = ["Rychlejší <b>upload</b>", "a & b < c"];
  const KINDS = [
    { event: "update-done", info: { version: "1.5.0<i>", notes: NOTES },
      text: "Aktualizováno na verzi 1.5.0<i> – co je nového:", bold: "Aktualizováno na verzi 1.5.0<i>",
      warn: false, button: "Zavřít" },
    { event: "update-ready", info: { version: "<b>2.0</b>", notes: NOTES },
      text: "Nová verze <b>2.0</b> je připravená – spustí se při příštím startu.", bold: "Nová verze <b>2.0</b> je připravená",
      warn: false, button: "Restartovat teď" },
    { event: "update-available", info: { version: "1.6.0", url: "https://speedtest.torvak.cz/aplikace.html",
      error: "SHA-256 <nesouhlasí>" },
      text: "Je dostupná verze 1.6.0, ale nepodařilo se ji nainstalovat automaticky (SHA-256 <nesouhlasí>).",
      bold: "Je dostupná verze 1.6.0", warn: true, button: "Stáhnout ručně" },
    { event: "update-available", info: { version: "1.6.0", url: "https://speedtest.torvak.cz/aplikace.html" },
      text: "Je dostupná verze 1.6.0, ale nepodařilo se ji nainstalovat automaticky.",
      bold: "Je dostupná verze 1.6.0", warn: true, button: "Stáhnout ručně" },
  ];

  test("each kind, with markup in versions, notes and errors shown as text", async (t) => {
    const page = await openPage(t);
    assert.equal(await shown(page, "#upd"), false);
    // All on one page: each banner replaces the previous one entirely.
    for (const k of KINDS) {
      await emit(page, k.event, k.info);
      const got = await page.evaluate(() => ({
        show: upd.classList.contains("show"), warn: upd.classList.contains("warn"),
        text: updtext.textContent, bold: [...updtext.children].map((e) => [e.tagName, e.textContent]),
        notes: [...updnotes.children].map((e) => [e.tagName, e.textContent, e.children.length]),
        button: updbtn.textContent, buttonShown: !updbtn.hidden,
      }));
      assert.deepEqual(got, {
        show: true, warn: k.warn, text: k.text, bold: [["B", k.bold]],
        notes: (k.info.notes || []).map((n) => ["LI", n, 0]), button: k.button, buttonShown: true,
      }, k.event);
    }
  });

  test("the amber banner takes the error text style with an amber bold part", async (t) => {
    const page = await openPage(t);
    await emit(page, "update-available", KINDS[2].info);
    const style = await page.evaluate(() => {
      const s = getComputedStyle(upd), b = getComputedStyle(updtext.querySelector("b"));
      return [s.color, s.fontSize, s.marginTop, s.borderTopColor, b.color];
    });
    assert.deepEqual(style, ["rgb(255, 107, 107)", "13px", "8px", "rgb(138, 90, 18)", "rgb(255, 176, 32)"]);
  });

  test("button actions follow the last banner", async (t) => {
    const page = await openPage(t);
    await emit(page, "update-ready", { version: "1.5.0" });
    await emit(page, "update-available", KINDS[2].info);
    await page.click("#updbtn");
    assert.deepEqual(await calls(page, "OpenURL"), [["https://speedtest.torvak.cz/aplikace.html"]]);
    assert.deepEqual(await calls(page, "RestartApp"), [], "the earlier action is gone");

    await emit(page, "update-ready", { version: "1.5.0" });
    await page.click("#updbtn");
    assert.deepEqual(await calls(page, "RestartApp"), [[]]);

    await emit(page, "update-done", { version: "1.5.0" });
    assert.equal(await page.locator("#updnotes li").count(), 0, "no notes, no bullets");
    await page.click("#updbtn");
    assert.equal(await shown(page, "#upd"), false);
    assert.equal((await calls(page, "RestartApp")).length + (await calls(page, "OpenURL")).length, 2);
  });
});

describe("outcome in view", () => {
  // The card scrolls; what a test ends with must end up inside its visible part.
  const inView = (page, sel) => page.evaluate((s) => {
    const card = document.querySelector(".card").getBoundingClientRect();
    const el = document.querySelector(s).getBoundingClientRect();
    return el.height > 0 && el.top >= card.top - 1 && el.bottom <= card.bottom + 1;
  }, sel);
  // The default window, a 1366 × 768 screen, the smallest window.
  const SIZES = [{ width: 980, height: 860 }, { width: 1366, height: 768 }, { width: 640, height: 520 }];
  for (const viewport of SIZES) {
    test(`share box and failure text at ${viewport.width}×${viewport.height}`, async (t) => {
      const page = await openPage(t, { viewport });
      await startTest(page);
      await emit(page, "done", RESULT);
      await page.waitForFunction(() => {
        const card = document.querySelector(".card").getBoundingClientRect();
        return document.getElementById("share").getBoundingClientRect().bottom <= card.bottom + 1;
      });
      assert.equal(await inView(page, "#share"), true);
      await page.screenshot({ path: path.join(ARTIFACTS, `done-${viewport.width}x${viewport.height}.png`) });

      await page.evaluate(() => document.querySelector(".card").scrollTo(0, 0));
      await startTest(page);
      await emit(page, "failed", "Stahování: spojení odmítnuto (speedtest.torvak.cz:443)");
      await page.waitForFunction(() => {
        const card = document.querySelector(".card").getBoundingClientRect();
        return document.getElementById("warn").getBoundingClientRect().bottom <= card.bottom + 1;
      });
      assert.equal(await inView(page, "#warn"), true);
      await page.screenshot({ path: path.join(ARTIFACTS, `failed-${viewport.width}x${viewport.height}.png`) });
    });
  }

  test("five-digit gauge figures stay inside the ring", async (t) => {
    const page = await openPage(t, { viewport: { width: 1366, height: 768 } });
    for (const v of [934.6, 15477.52, 123456]) {
      const fits = await page.evaluate((x) => {
        const g = document.getElementById("gdl");
        setGauge(g, x);
        const ring = g.querySelector("svg").getBoundingClientRect();
        const num = g.querySelector(".num");
        const range = document.createRange();
        range.selectNodeContents(num);
        const box = range.getBoundingClientRect();
        // Inside the ring's inner part: a margin of the stroke's width on each side.
        return box.left >= ring.left + 0.12 * ring.width && box.right <= ring.right - 0.12 * ring.width;
      }, v);
      assert.equal(fits, true, `${v} fits`);
    }
  });
});

describe("share, copy and history", () => {
  test("a saved result fills the share box and loads only the result image", async (t) => {
    const page = await openPage(t);
    await startTest(page);
    const loaded = page.waitForResponse((r) => r.url().startsWith(IMAGE_BASE));
    await emit(page, "done", RESULT);
    await loaded;
    assert.equal(await text(page, "#resid"), "ID testu: abc123 · 15.12.2026 9:41:02");
    assert.equal(await page.inputValue("#resurl"), RESULT.shareUrl);
    assert.match(await page.getAttribute("#resimg", "src"), /^http:\/\/127\.0\.0\.1:9\/results\/image\.png\?id=abc&t=\d{13}$/);
    assert.equal(await shown(page, "#share"), true);
    assert.deepEqual(page.requests.slice(1).map((u) => u.split("&t=")[0]), [IMAGE_BASE]);

    await page.click("#open");
    await page.click("#hist");
    assert.deepEqual(await calls(page, "OpenURL"), [[RESULT.shareUrl], ["https://speedtest.torvak.cz/stats"]]);
  });

  test("copy confirms, then the label returns after 1500 ms", async (t) => {
    const page = await openPage(t);
    await startTest(page);
    await emit(page, "done", RESULT);
    // Record every label change with its time, from the click on.
    await page.evaluate(() => {
      window.__labels = [];
      const copy = document.getElementById("copy");
      const t0 = performance.now();
      new MutationObserver(() => window.__labels.push([copy.textContent, performance.now() - t0]))
        .observe(copy, { childList: true, characterData: true, subtree: true });
    });
    await page.click("#copy");
    await page.waitForFunction(() => window.__labels.length >= 2, null, { timeout: 5000 });
    const labels = await page.evaluate(() => window.__labels);
    assert.deepEqual(await calls(page, "CopyText"), [[RESULT.shareUrl]]);
    assert.deepEqual(labels.map(([l]) => l), ["Zkopírováno ✓", "Kopírovat odkaz"]);
    const shownFor = labels[1][1] - labels[0][1];
    assert.ok(shownFor >= 1495 && shownFor < 4000, `confirmation shown for ${shownFor} ms`);
  });

  test("a failed copy leaves the button alone", async (t) => {
    const page = await openPage(t, { answers: { CopyText: false } });
    await startTest(page);
    await emit(page, "done", RESULT);
    await page.click("#copy");
    await page.waitForFunction(() => window.__stub.calls.at(-1).settled);
    assert.equal(await text(page, "#copy"), "Kopírovat odkaz");
  });

  test("the shell can point the history button at another host", async (t) => {
    const page = await openPage(t, { ownHost: "127.0.0.1:8443" });
    assert.equal(await page.getAttribute("#hist", "title"), "Otevřít historii měření (127.0.0.1:8443/stats)");
    await page.click("#hist");
    assert.deepEqual(await calls(page, "OpenURL"), [["https://127.0.0.1:8443/stats"]]);
  });

  test("the history button opens the history the shell names", async (t) => {
    const page = await openPage(t, { ownHost: "speedtest.demo.invalid", historyUrl: "http://127.0.0.1:18642/stats" });
    assert.equal(await page.getAttribute("#hist", "title"), "Otevřít historii měření (127.0.0.1:18642/stats)");
    await page.click("#hist");
    assert.deepEqual(await calls(page, "OpenURL"), [["http://127.0.0.1:18642/stats"]]);
  });
});

describe("latency under load", () => {
  const LOADED = {
    ...RESULT,
    loadedDl: { medianMs: 262.14, p90Ms: 280, increaseMs: 257.8, rpm: 229, samples: 38 },
    loadedUl: { medianMs: 8.5, p90Ms: 9.1, increaseMs: 4.2, rpm: 7059, samples: 80 },
    bloatGrade: "C",
  };
  const cells = (page) => page.evaluate(() => ({
    columns: getComputedStyle(document.querySelector(".stats")).gridTemplateColumns.split(" ").length,
    rows: new Set([...document.querySelectorAll(".stat")].filter((e) => !e.hidden)
      .map((e) => Math.round(e.getBoundingClientRect().top))).size,
    others: ["ping", "jitter", "ip", "srv"].map((id) => document.getElementById(id).textContent),
    cardFits: document.querySelector(".card").scrollWidth <= document.querySelector(".card").clientWidth,
  }));

  test("hidden until a result has it, then shown beside the others and emptied by the next start", async (t) => {
    const page = await openPage(t, { answers: { GetInfo: LAN_INFO } });
    await startTest(page);
    await emit(page, "done", RESULT);
    assert.equal(await shown(page, "#loadedcell"), false, "a result without the figures");
    const before = await cells(page);
    assert.equal(before.columns, 4);

    await startTest(page);
    await emit(page, "done", LOADED);
    assert.equal(await shown(page, "#loadedcell"), true);
    assert.equal(await text(page, "#loaded"), "↓ 262.1 · ↑ 8.50 ms");
    assert.equal(await text(page, "#grade"), "stupeň C");
    const after = await cells(page);
    assert.deepEqual(after, { ...before, rows: 2 }, "the other cells keep their texts and row; it takes the next");
    await page.screenshot({ path: path.join(ARTIFACTS, "page-loaded.png") });

    await startTest(page);
    assert.equal(await shown(page, "#loadedcell"), true, "it stays");
    assert.equal(await text(page, "#loaded"), "– ms");
    assert.equal(await text(page, "#grade"), "");
    await emit(page, "done", RESULT);
    assert.equal(await text(page, "#loaded"), "– ms", "a later result without the figures shows none");
  });

  test("narrow windows put it on a row of its own too", async (t) => {
    const page = await openPage(t, { viewport: { width: 850, height: 750 } });
    await startTest(page);
    await emit(page, "done", LOADED);
    const got = await cells(page);
    assert.deepEqual([got.columns, got.rows, got.cardFits], [2, 3, true]);
    await page.screenshot({ path: path.join(ARTIFACTS, "page-loaded-narrow.png") });
  });
});

describe("viewport", () => {
  const SIZES = [
    { width: 1000, height: 900, scale: 1, gap: "40px", columns: 4, thirdDivider: "1px", footer: true },
    { width: 850, height: 750, scale: 0.82, gap: "10px", columns: 2, thirdDivider: "0px", footer: true },
    { width: 1000, height: 560, scale: 0.58, gap: "40px", columns: 4, thirdDivider: "1px", footer: false },
    { width: 600, height: 900, scale: 0.85, gap: "10px", columns: 2, thirdDivider: "0px", footer: true, linkWraps: true },
  ];

  for (const s of SIZES) {
    test(`${s.width}×${s.height}`, async (t) => {
      const page = await openPage(t, { viewport: { width: s.width, height: s.height } });
      // Fill every region, with texts too long for their cells.
      await emit(page, "info", { ...LAN_INFO, mode: "Internet", isp: "x".repeat(400),
        link: { type: "ethernet", summary: "Ethernet 100 Mb/s ".repeat(20), rxMbps: 100 } });
      await emit(page, "update-done", { version: "1.5.0", notes: ["a", "b", "c"] });
      await startTest(page);
      await emit(page, "done", RESULT);

      const got = await page.evaluate(() => {
        const g = getComputedStyle(gdl), stats = document.querySelector(".stats"), card = document.querySelector(".card");
        const m = g.transform === "none" ? 1 : new DOMMatrix(g.transform).a;
        const rows = new Set([...document.querySelectorAll(".stat:not([hidden])")].map((e) => Math.round(e.getBoundingClientRect().top)));
        return {
          scale: +m.toFixed(2),
          gap: getComputedStyle(document.querySelector(".gauges")).columnGap,
          columns: getComputedStyle(stats).gridTemplateColumns.split(" ").length,
          rows: rows.size,
          thirdDivider: getComputedStyle(document.querySelectorAll(".stat")[2]).borderLeftWidth,
          footer: getComputedStyle(foot).display !== "none",
          pageScrolls: document.scrollingElement.scrollHeight > innerHeight || document.scrollingElement.scrollWidth > innerWidth,
          cardScrolls: card.scrollHeight > card.clientHeight,
          cardFits: card.scrollWidth <= card.clientWidth,
          locCut: loc.scrollWidth > loc.clientWidth,
          linkWraps: new Set([...ltext.getClientRects()].map((r) => Math.round(r.top))).size > 1,
        };
      });
      await page.screenshot({ path: path.join(ARTIFACTS, `page-${s.width}x${s.height}.png`) });
      assert.deepEqual(got, {
        scale: s.scale, gap: s.gap, columns: s.columns, rows: s.columns === 4 ? 1 : 2, thirdDivider: s.thirdDivider,
        footer: s.footer, pageScrolls: false, cardScrolls: true, cardFits: true, locCut: true, linkWraps: !!s.linkWraps,
      });
    });
  }
});

describe("screenshots", () => {
  test("idle, running, done and failed", async (t) => {
    const page = await openPage(t, { answers: { GetInfo: LAN_INFO } });
    await emit(page, "info", { ...LAN_INFO, link: { type: "wifi", summary: "Wi-Fi 6 (802.11ax) · 5 GHz · kanál 36 · −52 dBm", rxMbps: 1201 } });
    // Transitions and the result image must settle before each picture.
    const shot = async (name) => {
      await page.evaluate(() => new Promise((r) => setTimeout(r, 250)));
      await page.screenshot({ path: path.join(ARTIFACTS, `page-${name}.png`), animations: "disabled" });
    };
    await shot("idle");
    await startTest(page);
    await emit(page, "progress", { phase: "ping", mbps: 0, pingMs: 3.84, jitterMs: 0.42, fraction: 1 });
    await emit(page, "progress", { phase: "download", mbps: 612.4, pingMs: 0, jitterMs: 0, fraction: 0.55 });
    await shot("running");
    await emit(page, "progress", { phase: "download-done", mbps: 934.6, pingMs: 0, jitterMs: 0, fraction: 0 });
    await emit(page, "progress", { phase: "upload", mbps: 88.25, pingMs: 0, jitterMs: 0, fraction: 1 });
    await emit(page, "done", { ...RESULT, linkWarning: "Výsledek odpovídá rychlosti připojení Wi-Fi" });
    await shot("done");
    await startTest(page);
    await emit(page, "progress", { phase: "download", mbps: 41.7, pingMs: 0, jitterMs: 0, fraction: 0.3 });
    await emit(page, "failed", "Stahování: server neodpovídá (3×) – zkus to za minutu");
    await shot("failed");
    for (const n of ["idle", "running", "done", "failed"]) {
      assert.ok(fs.statSync(path.join(ARTIFACTS, `page-${n}.png`)).size > 10000, n);
    }
  });
});
