// Headless Chromium for the page tests: a fresh profile per test file, removed when it closes.
"use strict";

const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const { chromium } = require("playwright-core");

// The flags keep Chromium from reaching out on its own (updates, sync, background requests).
async function launch() {
  const profileDir = fs.mkdtempSync(path.join(os.tmpdir(), "torvak-page-"));
  const context = await chromium.launchPersistentContext(profileDir, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    fs.rmSync(profileDir, { recursive: true, force: true });
  };
  return context;
}

module.exports = { launch };
