/*
 * Holds the presets for three kinds of server and turns a profile into its request addresses. A
 * factory takes a template and fills in Base; the address methods then append the profile's own
 * path or, where that is empty, a default one.
 */
#include "engine/measure/profile.h"

#include <chrono>

namespace torvak {

using namespace std::chrono_literals;

std::string Profile::pingURL() const {
  return Base + (PingPath.empty() ? "/backend/empty.php?r=" : PingPath);
}

std::string Profile::dlURL() const {
  if (DLPathFmt.empty())
    return Base + "/backend/garbage.php?cors=true&ckSize=" + std::to_string(DLChunkMB) + "&r=";
  // Only the first %d is replaced: "/download?size=%d000000&r=" with a DLChunkMB of 25 asks for
  // size=25000000. A path without it is used unchanged.
  std::string path = DLPathFmt;
  if (auto at = path.find("%d"); at != std::string::npos) path.replace(at, 2, std::to_string(DLChunkMB));
  return Base + path;
}

std::string Profile::ulURL() const {
  return Base + (ULPath.empty() ? "/backend/empty.php?cors=true&r=" : ULPath);
}

Profile lanTemplate() {
  Profile p;
  p.Name = "LAN";
  p.LAN = true;
  p.DLStreams = 8;
  p.ULStreams = 8;
  p.DLChunkMB = 256;
  p.ULBodyMB = 64;
  // Duration includes Grace, so about 8.5 s of these 10 s count towards the final rate.
  p.Duration = 10s;
  p.Grace = 1500ms;
  p.PingSamples = 12;
  return p;
}

Profile internetTemplate() {
  Profile p;
  p.Name = "Internet";
  p.DLStreams = 8;
  p.ULStreams = 6;
  p.DLChunkMB = 100;
  p.ULBodyMB = 16;
  p.Duration = 12s;
  p.Grace = 2s;
  p.PingSamples = 12;
  return p;
}

Profile ooklaTemplate() {
  Profile p;
  p.Name = "Ookla";
  p.DLStreams = 8;
  p.ULStreams = 8;
  // The preset download path has no %d, so this size matters only once probeOokla has switched the
  // path.
  p.DLChunkMB = 25;
  p.ULBodyMB = 4;
  p.Duration = 12s;
  p.Grace = 2s;
  p.PingSamples = 12;
  p.PingPath = "/speedtest/latency.txt?r=";
  p.DLPathFmt = "/speedtest/random4000x4000.jpg?r=";
  p.ULPath = "/speedtest/upload.php?r=";
  return p;
}

Profile LANProfile(const Settings& s) {
  Profile p = lanTemplate();
  p.Base = s.lanBase;
  return p;
}

Profile WANProfile(const Settings& s) {
  Profile p = internetTemplate();
  p.Base = s.wanBase;
  return p;
}

Profile OoklaProfile(const std::string& host) {
  Profile p = ooklaTemplate();
  p.Base = "https://" + host;
  return p;
}

}  // namespace torvak
