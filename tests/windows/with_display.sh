#!/bin/sh
# with_display.sh WINE_RUN PREFIX DPI PROGRAM [ARGS...]: runs a Windows window program under Wine on a
# display of its own (Xvfb, one 1920 x 1080 screen) with the system scale set to DPI (96 is 100 %) in
# the Wine prefix PREFIX, made on first use. The window tests have prefixes of their own: ending a
# prefix's wineserver here disturbs no other test. TORVAK_TEST_DPI tells the program the scale.
set -u
wineRun=$1 prefix=$2 dpi=$3
shift 3
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$wineRun" "$prefix" "$@"
done
if ! command -v xvfb-run >/dev/null; then
  echo "with_display.sh: xvfb-run is missing (apt-get install xvfb xauth)" >&2
  exit 1
fi
# Read by Wine when a program starts: GetDpiForMonitor and GetDpiForWindow report it.
"$wineRun" "$prefix" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$dpi" /f \
  >/dev/null 2>&1 || { echo "with_display.sh: cannot set the scale in $prefix" >&2; exit 1; }
export TORVAK_TEST_DPI="$dpi"
status=0
xvfb-run -a -s "-screen 0 1920x1080x24" "$wineRun" "$prefix" "$@" || status=$?
WINEPREFIX=$prefix wineserver -k 2>/dev/null || true
exit $status
