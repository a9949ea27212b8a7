/*
 * Fills the settings from the build's TORVAK_DEFAULT_ macros and derives two addresses when theirs
 * are empty.
 */
#include "engine/settings.h"

#include "engine/settings_defaults.h"

namespace torvak {

Settings Settings::builtIn() {
  Settings s;
  s.ownHost = TORVAK_DEFAULT_OWN_HOST;
  s.lanBase = TORVAK_DEFAULT_LAN_BASE;
  s.lanTLSPort = TORVAK_DEFAULT_LAN_TLS_PORT;
  s.ipInfoBase = TORVAK_DEFAULT_IPINFO_BASE;
  s.ooklaListBase = TORVAK_DEFAULT_OOKLA_LIST_BASE;
  s.wanBase = TORVAK_DEFAULT_WAN_BASE;
  if (s.wanBase.empty()) s.wanBase = "https://" + s.ownHost;
  s.downloadBase = TORVAK_DEFAULT_DOWNLOAD_BASE;
  if (s.downloadBase.empty()) s.downloadBase = s.wanBase + "/download/";
  return s;
}

}  // namespace torvak
