// One measurement setting against one server. Always passed and stored by value.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/clock.h"
#include "engine/settings.h"

namespace torvak {

struct Profile {
  std::string Name;
  std::string Base;  // scheme, host and optional port, no trailing slash
  bool LAN = false;
  int64_t DLStreams = 0;
  int64_t ULStreams = 0;
  int64_t DLChunkMB = 0;
  int64_t ULBodyMB = 0;
  std::chrono::nanoseconds Duration{};  // length of each throughput phase
  std::chrono::nanoseconds Grace{};     // warm-up part at the start of each throughput phase
  int64_t PingSamples = 0;
  std::string Detect;
  std::string PingPath;   // empty: the own server's path
  std::string DLPathFmt;  // may hold one "%d" for DLChunkMB; empty: the own server's path
  std::string ULPath;     // empty: the own server's path
  bool TolerateRejects = false;

  // Addresses whose last query parameter "r=" is left open for nocache().
  std::string pingURL() const;
  std::string dlURL() const;
  std::string ulURL() const;
};

// The three templates; Base and Detect are empty.
Profile lanTemplate();
Profile internetTemplate();
Profile ooklaTemplate();

Profile LANProfile(const Settings& s);
Profile WANProfile(const Settings& s);
Profile OoklaProfile(const std::string& host);

// Hands a chosen profile to the caller before anything uses it: tests and benchmarks shorten the
// phases that way.
using ProfileAdjust = std::function<Profile(const Profile&)>;

}  // namespace torvak
