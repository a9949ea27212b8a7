// Swapping the release in, tidying up afterwards, and the record that spans the two starts.
#include <atomic>
#include <fstream>
#include <sstream>
#include <system_error>

#include "updater/platform.h"
#include "updater/updater.h"

namespace torvak::updater {
namespace {

// Atomic, so setStepHook and step may run on different threads without a data race. While it is
// null, step does nothing.
std::atomic<StepHook> stepHook{nullptr};

void removeQuietly(const std::string& path) {
  std::error_code ec;
  // The error_code overload does not throw for a missing or locked file, and the result is dropped
  // on purpose.
  std::filesystem::remove(platform::toPath(path), ec);
}

}  // namespace

void setStepHook(StepHook hook) {
  stepHook.store(hook);
}

void platform::step(const char* name) {
  if (auto hook = stepHook.load()) hook(name);
}

Error Replace(const std::string& program, const std::string& newFile) {
  // An earlier .old must go first: both swapIn versions refuse to overwrite it, so the swap would
  // end at its first step.
  removeQuietly(program + ".old");
  return platform::swapIn(program, newFile);
}

void Cleanup(const std::string& program) {
  removeQuietly(program + ".old");
  removeQuietly(program + ".new");
}

std::string statePath() {
  std::string dir = platform::configDir();
  if (dir.empty()) return {};
  return platform::fromPath(platform::toPath(dir) / "TORVAK-Speedtest" / "updated.json");
}

void SavePending(const Info& info) {
  const std::string path = statePath();
  if (path.empty()) return;
  std::error_code ec;
  // A failure here needs no check, as the write below then fails too and only the record is lost.
  std::filesystem::create_directories(platform::toPath(path).parent_path(), ec);
  (void)platform::writeFileAtomic(path, encodeInfo(info));
}

std::optional<Info> TakePending(const std::string& running) {
  const std::string path = statePath();
  if (path.empty()) return std::nullopt;
  std::ifstream in(platform::toPath(path), std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  // Closed before any removal below, because Windows does not delete a file that this stream still
  // holds open.
  in.close();

  auto [info, err] = decodeInfo(text.str());
  if (!err && info.Version == running) {
    // Removed on delivery, so a later start does not get the same record again.
    removeQuietly(path);
    return info;
  }
  // A record of a newer version waits for that version; anything else is of no further use.
  if (!Newer(info.Version, running)) removeQuietly(path);
  return std::nullopt;
}

std::string sha256Hex(std::string_view data) {
  platform::Sha256 h;
  h.update(data.data(), data.size());
  return h.hexDigest();
}

Expected<std::string> sha256File(const std::string& path) {
  std::ifstream in(platform::toPath(path), std::ios::binary);
  if (!in) return {{}, Error::make("open " + path + ": cannot read")};
  platform::Sha256 h;
  std::vector<char> buf(1 << 17);
  // The last read is usually short and sets eof, yet its bytes count: 300000 bytes are hashed as
  // 131072, 131072 and 37856.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    if (in.gcount() > 0) h.update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  if (in.bad()) return {{}, Error::make("read " + path + ": failed")};
  return {h.hexDigest(), {}};
}

}  // namespace torvak::updater
