#!/bin/sh
# Page tests in headless Chromium. Usage: run.sh [artifact-dir]
# Screenshots go to the artifact dir (default: build/ui-artifacts of the repository). The bridge tests
# take the shells' bridge script from build/tests/bridge_script_dump (TORVAK_BRIDGE_DUMP names another).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../../.." && pwd)
UI_ARTIFACTS=$(mkdir -p "${1:-$root/build/ui-artifacts}" && cd "${1:-$root/build/ui-artifacts}" && pwd)
export UI_ARTIFACTS
[ -x /usr/bin/chromium ] || { echo "page tests need /usr/bin/chromium (apt-get install chromium)" >&2; exit 1; }
cd "$here"
if [ -f package-lock.json ]; then
  npm ci --no-audit --no-fund --loglevel=error
else
  npm install --no-audit --no-fund --loglevel=error
fi
exec node --test --test-concurrency=1 page.test.js bridge.test.js
