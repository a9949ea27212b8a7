#!/usr/bin/env bash
# Builds the Debian packages into build-pkg/: torvak-speedtest, torvak-cli and torvak-server
# (version from project() in CMakeLists.txt), and checks them with lintian, which must report no error.
# The desktop application is built without its self-update: the package manager owns its file.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh --package
# Debian's compiler and linker flags with every hardening feature (stack protector, fortified
# functions, read-only relocations bound at start).
export DEB_BUILD_MAINT_OPTIONS=hardening=+all
cmake -S . -B build-pkg -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
  -DCMAKE_CXX_FLAGS="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)" \
  -DCMAKE_EXE_LINKER_FLAGS="$(dpkg-buildflags --get LDFLAGS)" \
  -DTORVAK_SELF_UPDATE=OFF -DTORVAK_TESTS=OFF -DTORVAK_BENCH=OFF >/dev/null
ninja -C build-pkg
rm -f build-pkg/*.deb
(cd build-pkg && cpack -G DEB >/dev/null)
for deb in build-pkg/*.deb; do
  echo "$deb: $(dpkg-deb -f "$deb" Installed-Size) KiB installed"
done
# Errors fail the build; the warnings left are explained in README.md ("Packages").
lintian --fail-on error build-pkg/*.deb
