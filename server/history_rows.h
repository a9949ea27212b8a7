// What both history databases share: the labels shown for a result, and the rows as the control API
// dumps them.
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace torvak::server {

// The columns a page shows, in StoredResult's order, and every column in HistoryRow's order.
inline constexpr const char* kShownColumns =
    "id, created_ms, dl, ul, ping, jitter, isp, target, loaded_dl, loaded_ul, grade";
inline constexpr const char* kAllColumns =
    "id, created_ms, ip, dl, ul, ping, jitter, log, ispinfo, extra, isp, target";

// Every field of a stored row; NaN for a figure that is not known.
struct HistoryRow {
  std::string id;
  std::int64_t createdMs = 0;
  std::string ip;
  double dl = 0, ul = 0, ping = 0, jitter = 0;
  std::string log, ispinfo, extra, isp, target;
};

// What the pages show of a result beyond its figures, kept in columns of their own when it is stored.
struct ResultLabels {
  std::string isp;     // the provider, without the client's address
  std::string target;  // the server measured against
  // Latency under load: the medians of the two directions (NaN: not reported) and the grade.
  double loadedDl = std::numeric_limits<double>::quiet_NaN();
  double loadedUl = std::numeric_limits<double>::quiet_NaN();
  std::string grade;
};

// The labels as the application reports them: "extra" names the provider, the measured server and the
// latency under load; the address service's answer in "ispinfo" names the provider too. What does not
// read as a figure or a grade is left out.
ResultLabels resultLabels(const std::string& ispinfo, const std::string& extra);

// 2024-05-01T12:00:00.123Z
std::string isoTimestamp(std::int64_t createdMs);

// The row as the test control API shows it: figures as the shortest text that reads back the same, an
// unknown one empty.
nlohmann::ordered_json dumpedRow(const HistoryRow& row);

}  // namespace torvak::server
