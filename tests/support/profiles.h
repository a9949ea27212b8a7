// Short profiles for tests: the behaviour is the same at one second as at twelve.
#pragma once

#include <chrono>

#include "engine/measure/profile.h"

namespace torvak::test {

inline Profile shortProfile(Profile p, std::chrono::nanoseconds duration = std::chrono::milliseconds(1200)) {
  using namespace std::chrono_literals;
  p.Duration = duration;
  p.Grace = 400ms;
  p.PingSamples = 3;
  p.DLStreams = 2;
  p.ULStreams = 2;
  p.DLChunkMB = 8;
  p.ULBodyMB = 2;
  return p;
}

inline Settings loopbackSettings(const std::string& base) {
  Settings s;
  s.lanBase = base;
  s.wanBase = base;
  s.ownHost = "speedtest.test.invalid";
  s.lanTLSPort = "1";
  s.ipInfoBase = base;
  s.ooklaListBase = base;
  s.downloadBase = base + "/download/";
  return s;
}

}  // namespace torvak::test
