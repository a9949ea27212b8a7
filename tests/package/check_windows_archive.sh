#!/bin/bash
# The Windows archive of a build tree, made with cpack into a temporary folder and unpacked: it holds
# exactly the console programs and the text beside them, in one folder named after the version, and the
# unpacked program runs on its own (no DLL beside it) and knows its version.
#   check_windows_archive.sh BUILD_DIR VERSION WINE_RUN PREFIX
set -u
build=$1 version=$2 wine_run=$3 prefix=$4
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
(cd "$work/x" && find . -type f | sed 's|^\./||' | sort) >"$work/got"
printf '%s\n' "$top/README.txt" "$top/torvak-cli.exe" >"$work/want"
diff -u "$work/want" "$work/got" || bad "files differ (- wanted, + packaged)"

iconv -f UTF-8 -t UTF-8 "$work/x/$top/README.txt" >/dev/null 2>&1 || bad "README.txt is not UTF-8"
if [ -f "$work/x/$top/torvak-cli.exe" ]; then
  out=$("$wine_run" "$prefix" "$work/x/$top/torvak-cli.exe" --version 2>&1 | tr -d '\r')
  [ "$out" = "torvak-cli $version" ] || bad "torvak-cli.exe --version printed: $out"
fi
[ $fail = 0 ] && echo "archive $top.zip as expected"
exit $fail
