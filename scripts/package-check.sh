#!/usr/bin/env bash
# Installs the three packages with apt on this machine, checks that the programs run and that the
# desktop entry, icon, manual pages and service unit are in place (the unit not enabled), then purges
# them with the dependencies apt brought and checks that nothing of them is left. Meant for a fresh
# Debian 12 box (a throwaway machine or chroot), as root, with the .deb files of ./scripts/package.sh
# copied into it first:
#   ./scripts/package-check.sh /path/to/debs
# scripts/debian12-box.sh makes such a box and runs this in it (README, "Packages").
# It changes the machine it runs on.
set -euo pipefail
debs=$(cd "${1:?usage: package-check.sh DIR_WITH_DEBS}" && pwd)
export DEBIAN_FRONTEND=noninteractive
fail=0
bad() { echo "FAIL: $*"; fail=1; }
mine() {  # every path on this file system whose name says torvak, apart from the packages and the sources
  find / -xdev \( -path /proc -o -path "$debs" -o -path "$PWD" \) -prune -o -iname '*torvak*' -print | sort
}

apt-get update -qq
before=$(mine)
dpkg-query -W -f='${Package}\n' | sort >/tmp/packages-before
apt-get install -y -qq --no-install-recommends "$debs"/torvak-*.deb >/tmp/apt-install.log ||
  { tail -n 30 /tmp/apt-install.log; exit 1; }
echo "installed: $(dpkg-query -W -f='${Package} ${Version}\n' 'torvak-*' | tr '\n' ' ')"
echo "packages apt brought: $(($(dpkg-query -W -f='${Package}\n' | wc -l) - $(wc -l </tmp/packages-before)))"

torvak-cli --help | grep -q '^použití: torvak-cli' || bad "torvak-cli --help"
for bin in torvak-cli torvak-server torvak-speedtest; do
  v=$("$bin" --version) && [[ "$v" == "$bin "[0-9]* ]] || bad "$bin --version: $v"
done
for f in /usr/share/applications/cz.torvak.Speedtest.desktop \
  /usr/share/icons/hicolor/scalable/apps/cz.torvak.Speedtest.svg \
  /usr/share/icons/hicolor/48x48/apps/cz.torvak.Speedtest.png \
  /usr/share/metainfo/cz.torvak.Speedtest.metainfo.xml \
  /usr/share/man/man1/torvak-cli.1.gz /usr/share/man/man8/torvak-server.8.gz \
  /lib/systemd/system/torvak-server.service; do
  [ -s "$f" ] || bad "$f is missing"
done
# The icon theme's cache (gtk-update-icon-cache's trigger) lists the icon, so menus find it.
if [ -f /usr/share/icons/hicolor/icon-theme.cache ]; then
  grep -qa cz.torvak.Speedtest /usr/share/icons/hicolor/icon-theme.cache || bad "the icon cache lacks the icon"
fi
[ -z "$(find /etc/systemd -name 'torvak-server*' 2>/dev/null)" ] || bad "the service was enabled"
# The server runs from its package: HTTP on loopback, stopped again.
out=$(mktemp)
torvak-server --listen 127.0.0.1:0 --no-access-log >"$out" &
server=$!
for _ in $(seq 100); do [ -s "$out" ] && break; sleep 0.05; done
base=$(head -n1 "$out")
[[ "$base" == http://127.0.0.1:* ]] || bad "torvak-server did not start"
kill "$server" 2>/dev/null || true
wait "$server" || bad "torvak-server did not stop cleanly"
rm -f "$out"

files=$(dpkg -L torvak-speedtest torvak-cli torvak-server | sort -u)
apt-get purge -y -qq --autoremove 'torvak-*' >/tmp/apt-purge.log || { tail -n 30 /tmp/apt-purge.log; exit 1; }
dpkg-query -W -f='${Package}\n' | sort >/tmp/packages-after
diff /tmp/packages-before /tmp/packages-after >/dev/null || bad "packages left or lost: $(diff /tmp/packages-before /tmp/packages-after | grep '^[<>]' | tr '\n' ' ')"
dpkg-query -W -f='${Package} ${Status}\n' 'torvak-*' 2>/dev/null | grep -v 'not-installed' | grep . &&
  bad "dpkg still knows a package"
while read -r f; do
  [ -d "$f" ] || ! [ -e "$f" ] || bad "$f is left"
done <<<"$files"
left=$(comm -13 <(echo "$before") <(mine))
[ -z "$left" ] || bad "left behind: $left"
[ $fail = 0 ] && echo "packages install, run and purge cleanly"
exit $fail
