# Debian packages, one per program (cpack -G DEB in a build configured with -DCMAKE_INSTALL_PREFIX=/usr,
# as scripts/package.sh does): torvak-speedtest, torvak-cli and torvak-server. Their library
# dependencies are read from the programs by dpkg-shlibdeps (dpkg-dev).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME torvak)
set(CPACK_PACKAGE_VENDOR TORVAK)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "TORVAK Speedtest <speedtest@torvak.cz>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "TORVAK Speedtest <speedtest@torvak.cz>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://speedtest.torvak.cz/aplikace.html")
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_GROUPING IGNORE)

set(components)
if(TARGET torvak-speedtest)
  list(APPEND components speedtest)
endif()
if(TARGET torvak-cli)
  list(APPEND components cli)
endif()
if(TARGET torvak-server)
  list(APPEND components server)
endif()
set(CPACK_COMPONENTS_ALL ${components})

set(CPACK_DEBIAN_SPEEDTEST_PACKAGE_NAME torvak-speedtest)
set(CPACK_DEBIAN_SPEEDTEST_PACKAGE_SECTION net)
# HTTPS to the own and the public servers is verified against the system's certificates.
set(CPACK_DEBIAN_SPEEDTEST_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_SPEEDTEST_DESCRIPTION "network speed test for the desktop
TORVAK Speedtest measures latency, jitter, download and upload speed against
the TORVAK speed-test server of the local network or of the internet, or
against a nearby server of the public Ookla network. It shows the connection
and the local link (wired or Wi-Fi), and keeps every result in the server's
history with a link to share it.
.
This package holds the desktop application (GTK and WebKitGTK), whose window
and texts are in Czech. Its updates come with the package.")

set(CPACK_DEBIAN_CLI_PACKAGE_NAME torvak-cli)
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION net)
set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS "ca-certificates")
set(CPACK_DEBIAN_CLI_DESCRIPTION "network speed test for the terminal
TORVAK Speedtest measures latency, jitter, download and upload speed against
the TORVAK speed-test server of the local network or of the internet, or
against a nearby server of the public Ookla network.
.
This package holds torvak-cli, which runs the test in a terminal with live
progress and a Czech summary, or prints its events as JSON lines for
scripts.")

set(CPACK_DEBIAN_SERVER_PACKAGE_NAME torvak-server)
set(CPACK_DEBIAN_SERVER_PACKAGE_SECTION web)
# The result pictures are drawn with DejaVu Sans, which has every Czech letter.
set(CPACK_DEBIAN_SERVER_PACKAGE_DEPENDS "fonts-dejavu-core")
set(CPACK_DEBIAN_SERVER_DESCRIPTION "TORVAK speed-test server
torvak-server answers the speed tests of TORVAK Speedtest: latency, download
and upload, the client's address information and the submitted results,
which it keeps in an SQLite history shown as Czech pages with result
pictures. It also serves the desktop application's release files. It speaks
HTTP or HTTPS and bounds every client, so it can face the internet.
.
A systemd unit is included but not enabled; it runs the server as a dynamic
user of its own.")
set(CPACK_DEBIAN_SERVER_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/data/debian/torvak-server/postinst
  ${PROJECT_SOURCE_DIR}/data/debian/torvak-server/prerm
  ${PROJECT_SOURCE_DIR}/data/debian/torvak-server/postrm)

include(CPack)
