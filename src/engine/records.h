// The records a test fills and reports. How they are written for the page is the app's business
// (app/contract).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace torvak {

// The phases a test reports progress in, in the order they come.
enum class TestPhase { Detect, Select, Ping, Download, DownloadDone, Upload, Telemetry };

struct Progress {
  TestPhase Phase = TestPhase::Detect;
  double Mbps = 0;
  double PingMs = 0;
  double JitterMs = 0;
  double Fraction = 0;
};

struct LinkInfo {
  std::string Type;
  std::string Name;
  std::string Summary;
  double RxMbps = 0;
  double TxMbps = 0;
  std::string Standard;
  std::string Band;
  int64_t Channel = 0;
  int64_t Signal = 0;
  std::string SignalUnit;
  std::string Note;

  // Sets Summary from the other fields.
  void Format();
};

struct IPInfo {
  std::string Mode;
  std::string Server;
  std::string LocalIP;
  std::string ProcessedString;
  std::string PublicIP;
  std::string ISP;
  std::string City;
  std::string Region;
  std::string Country;
  std::string Loc;
  std::string Detect;
  std::shared_ptr<LinkInfo> Link;
  std::string rawGetIP;  // the own server's raw answer; never written to JSON
};

// Round trips of the latency request while one throughput phase loads the line.
struct LoadedLatency {
  double MedianMs = 0;
  double P90Ms = 0;
  double IncreaseMs = 0;  // of the median over the idle ping
  double RPM = 0;         // round trips per minute at the median
  int64_t Samples = 0;    // 0: not measured
};

struct Result {
  std::string Mode;
  std::string Server;
  double PingMs = 0;
  double JitterMs = 0;
  double DLMbps = 0;
  double ULMbps = 0;
  std::string TestID;
  std::string ShareURL;
  std::string ImageURL;
  std::string Telemetry;
  std::string FinishedAt;
  std::string Target;
  std::string TargetHost;
  std::string LinkWarning;
  LoadedLatency LoadedDL;
  LoadedLatency LoadedUL;
  std::string BloatGrade;  // empty: not measured
};

struct TargetInfo {
  std::string Target;
  std::string Name;
  std::string Host;
};

}  // namespace torvak
