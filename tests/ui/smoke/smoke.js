// Page-side driver of the smoke test, injected after the bridge. It records every event the page's
// listeners receive, calls the bridge itself, starts a test with the page's start button and reports.
(() => {
  'use strict';
  const received = [];
  const counted = new Set();
  const on = window.App.on;
  // The page subscribes one listener per event; the first listener of each name is counted.
  window.App.on = (name, listener) => {
    if (!counted.has(name)) {
      counted.add(name);
      const inner = listener;
      listener = (...args) => {
        received.push(name);
        return inner(...args);
      };
    }
    return on(name, listener);
  };
  const report = (r) => window.webkit.messageHandlers.torvakTest.postMessage(JSON.stringify(r));
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (cond, ms, what) => {
    for (const end = Date.now() + ms; !cond(); await sleep(50))
      if (Date.now() > end) throw new Error('timed out waiting for ' + what);
  };
  const ended = () => received.some((n) => n === 'done' || n === 'failed' || n === 'aborted');

  window.addEventListener('load', async () => {
    try {
      const ownHost = window.TORVAK_OWN_HOST;
      const history = window.TORVAK_HISTORY_URL;
      const version = await window.App.Version();
      const info = await window.App.GetInfo('auto');
      const copied = await window.App.CopyText('torvak smoke');
      const rejected = await window.App.StartTest().then(() => false, (e) => e instanceof Error);
      await sleep(300);
      const go = document.getElementById('go');
      if (!go) throw new Error('no start button');
      go.click();
      await until(ended, 90000, 'the end of the test');
      await sleep(700);  // let the result render before the picture
      report({ version, info, copied, rejected, ownHost, history, received });
    } catch (e) {
      report({ error: String(e), received });
    }
  });
})();
