#!/usr/bin/env bash
# A throwaway Debian 12 box in a folder, for checking what the README promises on a freshly installed
# system: that scripts/demo.sh, scripts/test.sh and scripts/package.sh find every package they need, and
# that scripts/package-check.sh installs and purges the packages cleanly. Run as root on a Debian or
# Ubuntu machine (it installs debootstrap when it is missing).
#
#   scripts/debian12-box.sh create DIR          a minimal Debian 12 (amd64) with git and ca-certificates,
#                                               brought up to date, with empty package lists
#   scripts/debian12-box.sh run DIR CMD [ARG…]  clones this repository's HEAD into /root/project of a
#                                               throwaway copy of the box and runs CMD there as root
#   scripts/debian12-box.sh shell DIR           the same, with an interactive shell
#   scripts/debian12-box.sh destroy DIR         removes the box
#
# Each `run` starts from the box as `create` left it (an overlay that is thrown away afterwards), so one
# box serves any number of checks. Files to keep can be copied out of /root/out in the box: they land in
# OUT (default ./box-out) on this machine.
#
# Settings (environment):
#   MIRROR    the Debian mirror (default http://deb.debian.org/debian; the security updates come from
#             the same host's debian-security)
#   EXTRA_CA  CA certificates (PEM files, separated by spaces) the box should trust as well, for
#             networks whose proxy inspects TLS
#   TIMEOUT   seconds a `run` may take (default 7200)
#   OUT       where /root/out of a run is copied (default ./box-out)
# The machine's apt settings for reaching the mirror (Acquire::http::Proxy and relatives, and whether
# the index's dates are checked) are given to the box.
#
# Example, the packages on a fresh system:
#   ./scripts/package.sh && mkdir -p box-debs && cp build-pkg/*.deb box-debs/
#   scripts/debian12-box.sh create /var/tmp/deb12
#   scripts/debian12-box.sh run /var/tmp/deb12 ./scripts/package-check.sh box-debs
# (box-debs/ is not in git: `run` copies an untracked folder named by BOX_COPY into the clone, e.g.
#  BOX_COPY=box-debs.)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
mirror=${MIRROR:-http://deb.debian.org/debian}
timeout_s=${TIMEOUT:-7200}
path_in=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin

die() {
  echo "debian12-box: $*" >&2
  exit 125
}
usage() {
  sed -n '/^#   scripts/p' "$0" | sed 's/^#   //' >&2
  exit 2
}
[ "$(id -u)" = 0 ] || die "run it as root"

# The folder, absolute, never / and without white space (it goes into mount options).
box_dir() {
  local d
  d=$(readlink -m -- "$1")
  [ "$d" != / ] && [[ "$d" != *[[:space:],:]* ]] || die "unusable folder: '$1'"
  echo "$d"
}

sources() {  # the box's apt sources
  local security=${mirror%/debian}/debian-security
  cat <<EOF
Types: deb
URIs: $mirror
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: $security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
EOF
}

# Mounts what programs in the box expect under ROOT (in the caller's private mount namespace).
mount_system() {
  local root=$1
  mount -t proc proc "$root/proc"
  mount -t sysfs sysfs "$root/sys"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 tmpfs "$root/dev/shm"
  mount -t tmpfs -o mode=0755 tmpfs "$root/run"
  cp -L /etc/resolv.conf "$root/etc/resolv.conf"
}

create() {
  local dir=$1
  [ ! -e "$dir" ] || [ -z "$(ls -A "$dir")" ] || die "$dir exists and is not empty"
  command -v debootstrap >/dev/null || {
    apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
      debootstrap debian-archive-keyring
  } || die "cannot install debootstrap"
  local keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  mkdir -p "$dir"
  echo "debian12-box: debootstrap bookworm from $mirror into $dir" >&2
  # In a mount namespace of its own, so its mounts go away with it.
  unshare --mount --propagation private -- debootstrap --variant=minbase --arch=amd64 \
    --include=ca-certificates,git ${keyring:+--keyring=$keyring} bookworm "$dir" "$mirror" ||
    die "debootstrap failed"
  rm -f "$dir/etc/apt/sources.list"
  sources >"$dir/etc/apt/sources.list.d/debian.sources"
  local proxy
  proxy=$(apt-config dump | grep -E '^Acquire::((https?|ftp)::Proxy|Check-Valid-Until|Check-Date) ' || true)
  [ -z "$proxy" ] || echo "$proxy" >"$dir/etc/apt/apt.conf.d/90host-acquire"
  local ca n=0
  for ca in ${EXTRA_CA:-}; do
    install -D -m 0644 "$ca" "$dir/usr/local/share/ca-certificates/extra-ca-$((n++)).crt"
  done
  echo box >"$dir/etc/hostname"
  printf '127.0.0.1\tlocalhost\n127.0.1.1\tbox\n::1\tlocalhost ip6-localhost ip6-loopback\n' >"$dir/etc/hosts"
  echo "debian12-box: bringing it up to date" >&2
  unshare --mount --propagation private -- bash -c "$(declare -f mount_system); mount_system '$dir'
    chroot '$dir' /usr/bin/env -i PATH=$path_in DEBIAN_FRONTEND=noninteractive sh -c '
      update-ca-certificates >/dev/null && apt-get update -q && apt-get -y -q upgrade && apt-get clean &&
      rm -rf /var/lib/apt/lists/*'" || die "the update inside the box failed"
  touch "$dir/.debian12-box"
  echo "debian12-box: ready: $dir ($(du -sh --one-file-system "$dir" | cut -f1))" >&2
}

# run DIR INTERACTIVE CMD...: the command in a throwaway overlay over the box.
run() {
  local dir=$1 interactive=$2
  shift 2
  [ -f "$dir/.debian12-box" ] || die "$dir is not a box made by '$0 create'"
  local scratch
  scratch=$(mktemp -d "${TMPDIR:-/var/tmp}/debian12-box.XXXXXX")
  mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root"
  local out
  out=$(readlink -m -- "${OUT:-box-out}")
  local rc=0
  # Mount, PID and host-name namespaces of the run's own: nothing it mounts or starts outlives it.
  unshare --mount --propagation private --pid --fork --uts --kill-child -- bash -c "
    set -e
    root='$scratch/root'
    mount -t overlay overlay -o lowerdir='$dir',upperdir='$scratch/upper',workdir='$scratch/work' \"\$root\"
    $(declare -f mount_system)
    mount_system \"\$root\"
    hostname box
    git clone -q --no-local '$here' \"\$root/root/project\"
    if [ -n '${BOX_COPY:-}' ]; then cp -a '$here/${BOX_COPY:-}' \"\$root/root/project/\"; fi
    mkdir -p \"\$root/root/out\"
    set +e
    if [ '$interactive' = 1 ]; then
      chroot \"\$root\" /usr/bin/env -i -C /root/project HOME=/root PATH=$path_in LANG=C.UTF-8 TERM=\${TERM:-xterm} bash -l
    else
      timeout -k 10 $timeout_s chroot \"\$root\" /usr/bin/env -i -C /root/project HOME=/root PATH=$path_in \
        LANG=C.UTF-8 NODE_EXTRA_CA_CERTS=/etc/ssl/certs/ca-certificates.crt \"\$@\" </dev/null
    fi
    rc=\$?
    if [ -n \"\$(ls -A \"\$root/root/out\")\" ]; then mkdir -p '$out' && cp -a \"\$root/root/out/.\" '$out/'; fi
    exit \$rc
  " box "$@" || rc=$?
  rm -rf "$scratch"
  [ "$rc" != 124 ] || echo "debian12-box: timed out after ${timeout_s}s" >&2
  return "$rc"
}

[ $# -ge 2 ] || usage
cmd=$1
dir=$(box_dir "$2")
shift 2
case $cmd in
  create) create "$dir" ;;
  run)
    [ $# -gt 0 ] || usage
    run "$dir" 0 "$@"
    ;;
  shell) run "$dir" 1 ;;
  destroy)
    [ -f "$dir/.debian12-box" ] || die "$dir is not a box made by '$0 create'"
    rm -rf --one-file-system "$dir"
    ;;
  *) usage ;;
esac
