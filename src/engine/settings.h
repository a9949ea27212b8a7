// Every built-in address of the program in one value. The shipped application uses builtIn();
// tests and torvak-cli pass their own values, so nothing in a test reaches outside hosts.
#pragma once

#include <string>

#include "core/version.h"

namespace torvak {

struct Settings {
  std::string lanBase;        // LAN server, measured over plain HTTP
  std::string wanBase;        // own server on the internet
  std::string ownHost;        // name the LAN server's certificate must be valid for
  std::string lanTLSPort;     // port of the LAN certificate check
  std::string ipInfoBase;     // public IP-information service (GET /json)
  std::string ooklaListBase;  // Ookla server-list endpoint
  std::string downloadBase;   // update manifest and release files

  static Settings builtIn();
};

}  // namespace torvak
