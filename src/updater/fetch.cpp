// Talking to the download folder of the own server: the manifest and the release file.
#include <chrono>
#include <cstdio>

#include "core/clock.h"
#include "core/scope_exit.h"
#include "core/text.h"
#include "core/texts.h"
#include "engine/request.h"
#include "updater/platform.h"
#include "updater/updater.h"

namespace torvak::updater {
namespace {

using namespace std::chrono_literals;

constexpr Duration kManifestTime = 15s;
constexpr Duration kClientLimit = 300s;

// A bare request: the update requests carry none of the engine's standard headers.
Expected<http::Request> bareGet(const Context& ctx, const std::string& url) {
  if (auto parts = http::parseUrl(url); !parts || (parts->scheme != "http" && parts->scheme != "https"))
    return {{}, Error::make("parse \"" + url + "\": invalid address")};
  http::Request r;
  r.ctx = ctx;
  r.method = "GET";
  r.url = url;
  return {std::move(r), {}};
}

// Nanoseconds since 1970 in base 36, so no cache along the way can answer with an old manifest.
std::string stamp() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return base36(ns > 0 ? static_cast<uint64_t>(ns) : 0);
}

}  // namespace

Expected<Manifest> FetchManifest(const Context& parent, const std::string& downloadBase) {
  auto [ctx, release] = Context::withTimeout(parent, kManifestTime);
  ScopeExit releaseOnExit{release};

  auto [req, err] = bareGet(ctx, downloadBase + "versions.json?r=" + stamp());
  if (err) return {{}, err};
  req.setHeader("Cache-Control", "no-cache");
  auto transport = newTransport();
  http::Client client(*transport, kClientLimit);
  std::string body;
  auto [resp, sendErr] = client.fetch(req, body, kManifestLimit);
  if (sendErr) return {{}, sendErr};
  if (resp.status != 200) return {{}, Error::make("versions.json: HTTP " + std::to_string(resp.status))};
  auto [m, jsonErr] = decodeManifest(body);
  // A body that broke off is the reason the value did not end, not the JSON.
  if (jsonErr) return {{}, resp.bodyErr ? resp.bodyErr : jsonErr};
  return {m, {}};
}

Error Download(const Context& ctx, const std::string& dest, const Entry& entry,
               const std::string& downloadBase) {
  if (entry.File.empty() || entry.SHA256.size() != 64 || entry.Size <= 0)
    return Error::make(texts::kIncompleteEntry);

  auto [req, err] = bareGet(ctx, downloadBase + entry.File);
  if (err) return err;
  auto transport = newTransport();
  http::Client client(*transport, kClientLimit);

  // At most Size + 1 bytes: one byte more is enough to know the body is too long.
  const uint64_t limit = static_cast<uint64_t>(entry.Size) + 1;
  platform::OutFile out;
  platform::Sha256 digest;
  uint64_t written = 0;
  bool created = false;
  bool bodyStarted = false;
  Error fileErr;
  auto onHead = [&](int status) {
    if (status != 200) return false;
    platform::step("download-open");
    fileErr = out.create(dest);
    created = !fileErr;
    return created;
  };
  auto onBody = [&](const char* data, size_t n) {
    const size_t take = static_cast<size_t>(std::min<uint64_t>(n, limit - written));
    if ((fileErr = out.write(data, take))) return false;
    digest.update(data, take);
    written += take;
    if (!bodyStarted) {
      bodyStarted = true;
      platform::step("download-body");
    }
    return written < limit;
  };
  auto [resp, sendErr] = client.send(req, onHead, onBody);
  if (!created) {
    if (sendErr) return sendErr;
    if (resp.status != 200) return Error::make(texts::downloadStatus(resp.status));
    // The file could not be created: there is nothing to remove.
    return fileErr ? fileErr : Error::make(texts::downloadStatus(resp.status));
  }

  Error result = fileErr ? fileErr : sendErr ? sendErr : resp.bodyErr;
  if (Error closeErr = out.close(); !result) result = closeErr;
  platform::step("download-closed");
  if (!result && written != static_cast<uint64_t>(entry.Size))
    result = Error::make(texts::sizeMismatch(written, entry.Size));
  if (!result && !equalFold(digest.hexDigest(), entry.SHA256)) result = Error::make(texts::kChecksumMismatch);
  if (result) {
    std::error_code ec;
    std::filesystem::remove(platform::toPath(dest), ec);
  }
  return result;
}

}  // namespace torvak::updater
