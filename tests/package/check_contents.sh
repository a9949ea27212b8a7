#!/bin/bash
# The Debian packages of a build tree, made with cpack into a temporary folder and read back with
# dpkg-deb: each holds exactly its files, carries the control fields Debian needs, and its desktop
# entry, AppStream record and service unit agree with what the package installs.
#   check_contents.sh BUILD_DIR VERSION     exit 77 when dpkg-shlibdeps or the validators are missing
set -u
build=$1 version=$2
for tool in dpkg-deb dpkg-shlibdeps desktop-file-validate appstreamcli cpack; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
bad() { echo "FAIL: $*"; fail=1; }

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  exit 1
fi

# package  section  a library its Depends must name (computed from the program)
while read -r pkg section lib; do
  deb=$(ls "$work"/"${pkg}"_*.deb 2>/dev/null)
  [ -f "$deb" ] || { bad "$pkg: no package"; continue; }
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = "$pkg" ] || bad "$pkg: Package is $(field Package)"
  [ "$(field Version)" = "$version-1" ] || bad "$pkg: Version is $(field Version)"
  [ "$(field Section)" = "$section" ] || bad "$pkg: Section is $(field Section)"
  [ -n "$(field Maintainer)" ] || bad "$pkg: no Maintainer"
  [ "$(field Description | wc -l)" -gt 2 ] || bad "$pkg: no long description"
  field Depends | grep -q "\b$lib\b" || bad "$pkg: Depends lacks $lib: $(field Depends)"

  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\./, "", $6); print $6 }' | sort >"$work/$pkg.got"
  sed -n "/^\[$pkg\]/,/^$/p" "$(dirname "$0")/package_files.txt" | grep '^/' | sort >"$work/$pkg.want"
  if ! diff -u "$work/$pkg.want" "$work/$pkg.got" >"$work/$pkg.diff"; then
    bad "$pkg: files differ from the list (- wanted, + packaged)"
    tail -n +3 "$work/$pkg.diff"
  fi
  mkdir -p "$work/root"
  dpkg-deb -x "$deb" "$work/root"
  zcat "$work/root/usr/share/doc/$pkg/changelog.Debian.gz" | head -n1 | grep -q "($version-1)" ||
    bad "$pkg: the changelog's first entry is not $version-1"
done <<'TABLE'
torvak-speedtest net libwebkit2gtk-4.1-0
torvak-cli net libcurl4
torvak-server web libsqlite3-0
TABLE

root=$work/root
apps=$root/usr/share/applications
desktop-file-validate "$apps/cz.torvak.Speedtest.desktop" || bad "desktop-file-validate"
appstreamcli validate --no-net --explain "$root/usr/share/metainfo/cz.torvak.Speedtest.metainfo.xml" >"$work/as.log" ||
  { cat "$work/as.log"; bad "appstreamcli validate"; }
entry() { sed -n "s/^$1=//p" "$apps/cz.torvak.Speedtest.desktop"; }
[ -x "$root/usr/bin/$(entry Exec)" ] || bad "the desktop entry runs $(entry Exec), which is not packaged"
[ "$(entry StartupWMClass)" = cz.torvak.Speedtest ] || bad "StartupWMClass is not the entry's name"
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$(entry Icon).svg" ] || bad "no icon named $(entry Icon)"
grep -q '<launchable type="desktop-id">cz.torvak.Speedtest.desktop</launchable>' \
  "$root/usr/share/metainfo/cz.torvak.Speedtest.metainfo.xml" || bad "the AppStream record launches another entry"
grep -q "<release version=\"$version\"" "$root/usr/share/metainfo/cz.torvak.Speedtest.metainfo.xml" ||
  bad "the AppStream record has no release $version"
for px in 16 32 48 128 256; do
  file "$root/usr/share/icons/hicolor/${px}x${px}/apps/cz.torvak.Speedtest.png" | grep -q "$px x $px" ||
    bad "the ${px} px icon is not ${px} x ${px}"
done
unit=$root/lib/systemd/system/torvak-server.service
program=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
[ -x "$root$program" ] || bad "the unit starts $program, which is not packaged"
for bin in torvak-speedtest torvak-cli torvak-server; do
  "$root/usr/bin/$bin" --version | grep -qx "$bin $version" || bad "$bin --version"
done
[ $fail = 0 ] && echo "packages hold what they should"
exit $fail
