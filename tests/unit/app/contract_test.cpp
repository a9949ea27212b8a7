/*
 * Pins the JSON text and the names that the program's records, events and phases take. Records are
 * filled by hand, passed through toJson and compared as dumped text, so the order of keys counts
 * as much as their values. The updater's own encoding is checked apart from these and also read
 * back.
 */
#include "app/contract.h"

#include <gtest/gtest.h>

namespace torvak {
namespace {

TEST(Records, KeyOrderAndOmittedKeys) {
  IPInfo info;
  info.Mode = "LAN";
  // Set so that the comparison below proves this field stays out of the JSON.
  info.rawGetIP = "{\"secret\":1}";
  EXPECT_EQ(toJson(info).dump(),
            R"({"mode":"LAN","server":"","localIp":"","processedString":"","publicIp":"","isp":"","city":"",)"
            R"("region":"","country":"","loc":"","detect":""})");

  // Without a LinkInfo there is no "link" key, as the text above shows; with one, just the fields
  // filled here are written.
  info.Link = std::make_shared<LinkInfo>();
  info.Link->Type = "wifi";
  info.Link->Summary = "Wi-Fi";
  info.Link->Signal = -55;
  info.Link->SignalUnit = "dBm";
  EXPECT_EQ(toJson(info)["link"].dump(),
            R"({"type":"wifi","summary":"Wi-Fi","signal":-55,"signalUnit":"dBm"})");

  Result r;
  r.DLMbps = 93.5;
  Json j = toJson(r);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"mode", "server", "pingMs", "jitterMs", "dlMbps", "ulMbps",
                                            "testId", "shareUrl", "imageUrl", "telemetry", "finishedAt",
                                            "target", "targetHost"}));
  // The key list above has no "linkWarning" because the text was still empty.
  r.LinkWarning = "x";
  EXPECT_EQ(toJson(r)["linkWarning"], "x");

  // Zero figures are written out, unlike the empty texts and lists of UpdateInfo below.
  EXPECT_EQ(toJson(Progress{TestPhase::Detect}).dump(),
            R"({"phase":"detect","mbps":0.0,"pingMs":0.0,"jitterMs":0.0,"fraction":0.0})");
  EXPECT_EQ(toJson(TargetInfo{"torvak", "TORVAK LAN", "h"}).dump(),
            R"({"target":"torvak","name":"TORVAK LAN","host":"h"})");
  EXPECT_EQ(toJson(UpdateInfo{"1.5.0", {}, "", ""}).dump(), R"({"version":"1.5.0"})");
  EXPECT_EQ(toJson(UpdateInfo{"1.5.0", {"a"}, "u", "e"}).dump(),
            R"({"version":"1.5.0","notes":["a"],"url":"u","error":"e"})");
}

// Every event and phase has its page name; the pending record keeps its own format, whatever the page's
// update notice becomes.
TEST(Contract, NamesAndThePendingRecord) {
  EXPECT_STREQ(eventName(Event::UpdateAvailable), "update-available");
  EXPECT_STREQ(eventName(Event::Aborted), "aborted");
  EXPECT_STREQ(phaseName(TestPhase::DownloadDone), "download-done");
  EXPECT_STREQ(phaseName(TestPhase::Telemetry), "telemetry");
  EXPECT_EQ(updater::encodeInfo(updater::Info{"1.5.0", {}, "", ""}), R"({"version":"1.5.0"})");
  EXPECT_EQ(updater::encodeInfo(updater::Info{"1.5.0", {"a"}, "u", "e"}),
            R"({"version":"1.5.0","notes":["a"],"url":"u","error":"e"})");
  // Two notes go through encoding and decoding to show that the list keeps its order.
  auto [back, err] = updater::decodeInfo(updater::encodeInfo(updater::Info{"1.5.0", {"a", "b"}, "u", ""}));
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(back.Notes, (std::vector<std::string>{"a", "b"}));
}

}  // namespace
}  // namespace torvak
