/*
 * Sends a finished measurement to a local test server with SendTelemetry and checks both ends: the
 * request the server logged and the links or error text that come back. The fixture prepares
 * result, profile, info and settings, and send() passes them on as they stand at that moment.
 * Tests steer a call by setting server faults or changing profile first. SendTelemetry writes the
 * id and links into the shared result, so a test that sends repeatedly must clear them between
 * calls.
 */
#include "engine/submit/telemetry.h"

#include <gtest/gtest.h>

#include <string>

#include "core/texts.h"
#include "engine/request.h"
#include "engine/submit/result_form.h"
#include "support/profiles.h"
#include "support/server_fixture.h"

namespace torvak {
namespace {

using nlohmann::json;

class SendTelemetryTest : public testing::Test {
 protected:
  SendTelemetryTest() {
    // The share link points at the internet server even when the test ran against the LAN one.
    settings.wanBase = "https://wan.test.invalid";
    // The POST and ImageURL follow this base, while ShareURL is built from settings.wanBase, so
    // the two links must differ in host.
    profile.Base = srv.base();
    result.DLMbps = 512.345;
    result.ULMbps = 98.7;
    result.PingMs = 3.2;
    result.JitterMs = 0.4;
    info.LocalIP = "127.0.0.1";
    info.PublicIP = "127.0.0.1";
    info.ISP = "localhost access";
    info.rawGetIP = R"({"processedString":"127.0.0.1 - localhost access","rawIspInfo":{}})";
  }

  Error send(const Context& ctx = Context::background()) {
    return SendTelemetry(ctx, result, profile, info, settings);
  }

  test::TestServer srv;
  // Declaration order matters: srv must be running before settings asks for its address, and
  // profile is built from settings.
  Settings settings = test::loopbackSettings(srv.base());
  Profile profile = test::shortProfile(LANProfile(settings));
  Result result;
  IPInfo info;
};

TEST_F(SendTelemetryTest, PostsTheFormAndKeepsTheLinks) {
  Error err = send();
  ASSERT_FALSE(err) << err.text();
  json seen = srv.requests();
  ASSERT_EQ(seen.size(), 1u) << seen.dump();
  const json& req = seen[0];
  EXPECT_EQ(req["method"], "POST");
  EXPECT_EQ(req["target"], "/results/telemetry");
  // The expected body comes from telemetryForm itself, so this proves the form is sent unaltered;
  // the stored row below checks single values, such as 512.345 arriving as "512.35".
  EXPECT_EQ(req["body"], telemetryForm(result, profile, info));
  const json& h = req["headers"];
  EXPECT_EQ(h.value("Content-Type", ""), "application/x-www-form-urlencoded");
  EXPECT_EQ(h.value("User-Agent", ""), userAgent());
  EXPECT_EQ(h.value("Accept-Language", ""), "cs-CZ,cs;q=0.9");
  EXPECT_EQ(h.value("Cache-Control", ""), "no-cache, no-store");

  json rows = srv.results();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0].value("dl", ""), "512.35");
  EXPECT_EQ(rows[0].value("ispinfo", ""), info.rawGetIP);
  EXPECT_FALSE(result.TestID.empty());
  EXPECT_EQ(result.ShareURL, "https://wan.test.invalid/results/?id=" + result.TestID);
  EXPECT_EQ(result.ImageURL, srv.base() + "/results/?id=" + result.TestID);
}

TEST_F(SendTelemetryTest, ReadsTheAnswer) {
  // With the "id " prefix the answer is 5003 bytes. Only 4096 are read, and the prefix takes 3 of
  // them, which leaves an id of 4093 characters.
  const std::string longId(5000, 'a');
  struct Case {
    const char* name;
    json fault;
    std::string id;   // expected on success
    std::string err;  // expected error text
    // Left empty when the id appears in the links unchanged.
    std::string escapedId = "";
  } cases[] = {
      {"plain", {{"body", "id 12345\n"}}, "12345", ""},
      {"escaped in links", {{"body", "id a b&c"}}, "a b&c", "", "a+b%26c"},
      {"answer cut at 4096 bytes", {{"body", "id " + longId}}, std::string(4093, 'a'), ""},
      {"upper case", {{"body", "ID 1"}}, "", R"(telemetrie: HTTP 200 "ID 1")"},
      {"colon", {{"body", "id:1"}}, "", R"(telemetrie: HTTP 200 "id:1")"},
      {"no identifier", {{"body", "id"}}, "", R"(telemetrie: HTTP 200 "id")"},
      {"status", {{"status", 503}}, "", R"(telemetrie: HTTP 503 "injected status 503")"},
      {"status with an identifier",
       {{"status", 201}, {"body", "id 9"}},
       "",
       R"(telemetrie: HTTP 201 "id 9")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json fault = c.fault;
    fault["path"] = "/results/telemetry";
    srv.setFaults(json::array({fault}));
    // Clears what the previous case stored, so an old id cannot pass for this case's answer.
    result.TestID = result.ShareURL = result.ImageURL = "";
    Error err = send();
    EXPECT_EQ(err ? err.text() : "", c.err);
    EXPECT_EQ(result.TestID, c.id);
    std::string escaped = c.escapedId.empty() ? c.id : c.escapedId;
    EXPECT_EQ(result.ShareURL, c.id.empty() ? "" : "https://wan.test.invalid/results/?id=" + escaped);
    EXPECT_EQ(result.ImageURL, c.id.empty() ? "" : srv.base() + "/results/?id=" + escaped);
    EXPECT_EQ(result.DLMbps, 512.345);
  }
}

TEST_F(SendTelemetryTest, TransportFailuresComeBackUnchanged) {
  srv.setFaults(json::array({{{"path", "/results/telemetry"}, {"closeBeforeHead", true}}}));
  Error closed = send();
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed.text(), std::string(texts::kConnBroken) + " (" + srv.base().substr(7) + ")");
  EXPECT_EQ(closed.cause().text().rfind("POST ", 0), 0u) << closed.cause().text();

  auto [ctx, cancel] = Context::withCancel(Context::background());
  // Cancelled before sending. The closeBeforeHead fault is still set, yet the error has to be the
  // cancellation and not a broken connection.
  cancel();
  Error cancelled = send(ctx);
  ASSERT_TRUE(cancelled);
  EXPECT_TRUE(cancelled.is(ErrorKind::Canceled)) << cancelled.text();

  // Without a base the address is just "/results/telemetry", which fails at parsing, before any
  // connection.
  profile.Base = "";
  Error unbuilt = send();
  ASSERT_TRUE(unbuilt);
  EXPECT_EQ(unbuilt.text(), R"(parse "/results/telemetry": invalid address)");
  // The joined string is empty only if all three are, so none of the three failures left a partial
  // link.
  EXPECT_EQ(result.TestID + result.ShareURL + result.ImageURL, "");
}

}  // namespace
}  // namespace torvak
