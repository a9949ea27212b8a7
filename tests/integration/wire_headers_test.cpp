// The exact header set of every kind of request the program sends to the own server, as it arrives on
// the wire: only the headers the program sets itself, nothing the HTTP library adds on its own. (The
// public servers' probes are checked with the other Ookla requests.)
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "engine/measure/ping.h"
#include "engine/measure/progress.h"
#include "engine/measure/throughput.h"
#include "engine/request.h"
#include "engine/submit/ipinfo.h"
#include "engine/submit/telemetry.h"
#include "support/profiles.h"
#include "support/server_fixture.h"
#include "support/update_fixture.h"
#include "updater/updater.h"

namespace torvak {
namespace {

using nlohmann::json;
using Names = std::set<std::string>;

const Names kEngine = {"Host", "User-Agent", "Accept-Language", "Cache-Control"};

#ifdef _WIN32
// WinHTTP asks for a kept-alive connection on every request, in a header of its own that it offers no
// way to leave out; libcurl sends nothing of the kind.
const json kBackend = {{"Connection", "Keep-Alive"}};
#else
const json kBackend = json::object();
#endif

Names plus(Names base, std::initializer_list<const char*> more) {
  base.insert(more.begin(), more.end());
  return base;
}

struct Expected {
  const char* method;
  const char* pathPrefix;
  Names names;
  json values;  // headers whose value is fixed
};

TEST(WireHeaders, EachKindOfRequestCarriesOnlyItsOwnHeaders) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "downloads");
  const std::string release = "release bytes";
  test::writeFile(dir / "downloads/a.exe", release);
  test::writeFile(dir / "downloads/versions.json",
                  json{{"updated", "x"}, {"windows", test::entryFor("a.exe", "9.0.0", release)}}.dump());
  test::TestServer srv({"--downloads", dir / "downloads"});
  Settings s = test::loopbackSettings(srv.base());
  // Long enough for an upload body to arrive whole (the server logs a request once it has read it).
  Profile p = test::shortProfile(internetTemplate());
  p.Base = srv.base();
  p.PingSamples = 1;
  p.DLStreams = p.ULStreams = 1;
  const Context ctx = Context::background();
  const OnProgress quiet = [](const Progress&) {};

  ASSERT_FALSE(MeasurePing(ctx, quiet, p).err);
  ASSERT_FALSE(MeasureDownload(ctx, quiet, p).err);
  ASSERT_FALSE(MeasureUpload(ctx, quiet, p).err);
  (void)FetchIPInfo(ctx, p, s);
  Result r;
  ASSERT_FALSE(SendTelemetry(ctx, r, p, IPInfo{}, s));
  auto [manifest, err] = updater::FetchManifest(ctx, s.downloadBase);
  ASSERT_FALSE(err) << err.text();
  ASSERT_FALSE(updater::Download(ctx, dir / "a.new", manifest.Windows, s.downloadBase));

  const std::string ua = userAgent();
  const Expected kinds[] = {
      {"GET", "/backend/empty.php", kEngine, {{"User-Agent", ua}, {"Cache-Control", "no-cache, no-store"}}},
      {"GET", "/backend/garbage.php", kEngine, {{"Accept-Language", "cs-CZ,cs;q=0.9"}}},
      {"POST",
       "/backend/empty.php",
       plus(kEngine, {"Content-Type", "Content-Length"}),
       {{"Content-Type", "application/octet-stream"}}},
      {"GET", "/backend/getIP.php", kEngine, json::object()},
      {"GET", "/json", plus(kEngine, {"Accept"}), {{"Accept", "application/json"}}},
      {"POST",
       "/results/telemetry",
       plus(kEngine, {"Content-Type", "Content-Length"}),
       {{"Content-Type", "application/x-www-form-urlencoded"}}},
      {"GET", "/download/versions.json", {"Host", "Cache-Control"}, {{"Cache-Control", "no-cache"}}},
      {"GET", "/download/a.exe", {"Host"}, json::object()},
  };
  const json seen = srv.requests();
  for (const auto& kind : kinds) {
    SCOPED_TRACE(std::string(kind.method) + " " + kind.pathPrefix);
    int matched = 0;
    for (const auto& q : seen) {
      const std::string target = q["target"];
      if (q["method"] != kind.method || !target.starts_with(kind.pathPrefix)) continue;
      ++matched;
      Names names = kind.names;
      json values = kind.values;
      for (const auto& [name, value] : kBackend.items()) {
        names.insert(name);
        values[name] = value;
      }
      EXPECT_EQ(test::headerNames(q), names) << q.dump();
      for (const auto& [name, value] : values.items()) EXPECT_EQ(q["headers"][name], value) << q.dump();
    }
    EXPECT_GT(matched, 0) << "no such request was sent";
  }
}

}  // namespace
}  // namespace torvak
