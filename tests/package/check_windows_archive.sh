#!/bin/bash
# The Windows archive of a build tree, made with cpack into a temporary folder and unpacked: it holds
# exactly the programs and the text beside them, in one folder named after the version, and the unpacked
# programs run from there on their own and know their version.
#   check_windows_archive.sh BUILD_DIR VERSION WINE_RUN PREFIX [LOADER [FAKE_LOADER]]
# LOADER, the SDK's WebView2Loader.dll, says the window is built: then the archive holds
# torvak-speedtest.exe and that very DLL too. With FAKE_LOADER, the stand-in loader of the window's tests,
# the unpacked window program is started under Xvfb with the stand-in in place of the real one (which
# needs the WebView2 Runtime): it must show the page and end well once the stand-in closes its window.
set -u
build=$1 version=$2 wine_run=$3 prefix=$4 loader=${5:-} fake=${6:-}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

if ! cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi
top=torvak-speedtest-$version-windows-x64
zip=$work/$top.zip
[ -f "$zip" ] || { echo "FAIL: no $top.zip"; ls "$work"; exit 1; }
mkdir "$work/x"
(cd "$work/x" && cmake -E tar xf "$zip") || { echo "FAIL: the archive cannot be unpacked"; exit 1; }
dir=$work/x/$top
(cd "$work/x" && find . -type f | sed 's|^\./||' | sort) >"$work/got"
if [ -n "$loader" ]; then
  printf '%s\n' "$top/README.txt" "$top/WebView2Loader.dll" "$top/torvak-cli.exe" "$top/torvak-speedtest.exe"
else
  printf '%s\n' "$top/README.txt" "$top/torvak-cli.exe"
fi >"$work/want"
diff -u "$work/want" "$work/got" || bad "files differ (- wanted, + packaged)"

iconv -f UTF-8 -t UTF-8 "$dir/README.txt" >/dev/null 2>&1 || bad "README.txt is not UTF-8"
# The text tells of the programs the archive holds, and of no other.
grep -q 'torvak-cli\.exe' "$dir/README.txt" || bad "README.txt does not mention torvak-cli.exe"
if [ -n "$loader" ]; then
  grep -q 'torvak-speedtest\.exe' "$dir/README.txt" || bad "README.txt does not mention torvak-speedtest.exe"
  grep -q 'WebView2 Runtime' "$dir/README.txt" || bad "README.txt does not mention the WebView2 Runtime"
elif grep -q -e 'torvak-speedtest\.exe' -e 'WebView2' "$dir/README.txt"; then
  bad "README.txt tells of the window, which the archive does not hold"
fi
if [ -f "$dir/torvak-cli.exe" ]; then
  out=$("$wine_run" "$prefix" "$dir/torvak-cli.exe" --version 2>&1 | tr -d '\r')
  [ "$out" = "torvak-cli $version" ] || bad "torvak-cli.exe --version printed: $out"
fi

if [ -n "$loader" ] && [ -f "$dir/WebView2Loader.dll" ]; then
  cmp -s "$loader" "$dir/WebView2Loader.dll" || bad "WebView2Loader.dll is not the SDK's ($loader)"
fi
if [ -n "$loader" ] && [ -n "$fake" ] && [ -f "$dir/torvak-speedtest.exe" ]; then
  # A copy of the unpacked folder with the stand-in as its loader, run on a display and in a Wine prefix
  # of its own as the window's tests are; the prefix is made first, so the time limit is the program's.
  cp -a "$dir" "$work/run"
  cp "$fake" "$work/run/WebView2Loader.dll"
  "$wine_run" "$work/wine" cmd /c exit >/dev/null 2>&1
  WINEPREFIX=$work/wine wineserver -w
  log=$work/fake.log
  TORVAK_FAKE_WEBVIEW2_CLOSE=1 TORVAK_FAKE_WEBVIEW2_LOG="Z:$log" timeout 60 \
    "$(dirname "$0")/../windows/with_display.sh" "$wine_run" "$work/wine" 96 \
    "$work/run/torvak-speedtest.exe" >"$work/run.out" 2>&1
  status=$?
  WINEPREFIX=$work/wine wineserver -k 2>/dev/null
  if [ $status = 124 ]; then
    bad "torvak-speedtest.exe did not end within 60 s"
  elif [ $status != 0 ]; then
    bad "torvak-speedtest.exe ended with status $status"
  fi
  # The stand-in's lines: milliseconds, a space, the call. It closes the window once it is shown.
  : >"$work/record"
  [ -f "$log" ] && tr -d '\r' <"$log" >"$work/record"
  grep -Eq '^[0-9]+ NavigateToString [0-9]+$' "$work/record" || bad "the window did not navigate to the page"
  grep -Eq '^[0-9]+ put_IsVisible 1$' "$work/record" || bad "the web view was not made visible"
  grep -Eq '^[0-9]+ AutoClose$' "$work/record" || bad "the window was not shown"
  if [ $fail != 0 ]; then
    echo "--- torvak-speedtest.exe printed:"
    tr -d '\r' <"$work/run.out"
    echo "--- the stand-in loader recorded:"
    cat "$work/record"
  fi
fi
[ $fail = 0 ] && echo "archive $top.zip as expected"
exit $fail
