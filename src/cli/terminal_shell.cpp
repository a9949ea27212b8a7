#include "cli/terminal_shell.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "app/torvak.h"

namespace torvak::cli {

void TerminalShell::emit(const std::string& name, const std::optional<Json>& payload) {
  std::lock_guard lk(mu_);
  // Events arrive on the test's task: nothing may be thrown there, and the outcome is recorded even
  // when its output cannot be written.
  try {
    renderer_->event(name, payload);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "torvak-cli: %s\n", e.what());
  }
  Outcome o = name == "done"      ? Outcome::Done
              : name == "failed"  ? Outcome::Failed
              : name == "aborted" ? Outcome::Aborted
                                  : Outcome::Running;
  if (o != Outcome::Running) {
    outcome_ = o;
    cv_.notify_all();
  }
}

Outcome TerminalShell::waitForEnd() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return outcome_ != Outcome::Running; });
  return outcome_;
}

namespace {

class JsonRenderer final : public Renderer {
 public:
  explicit JsonRenderer(std::FILE* out) : out_(out) {}
  void event(const std::string& name, const std::optional<Json>& payload) override {
    Json line = Json::object();
    line["event"] = name;
    if (payload) line["payload"] = *payload;
    // Text from outside may hold invalid UTF-8: it is written as U+FFFD, never thrown at the test task.
    std::fprintf(out_, "%s\n", line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
};

std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

double num(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

// Milliseconds as the page shows them: two decimals below 10, one above, "–" for nothing.
std::string fmtMs(double v) {
  if (!(v > 0)) return "–";
  return fixedText(v, v < 10 ? 2 : 1) + " ms";
}

std::string fmtMbps(double v) {
  return fixedText(v, 2) + " Mb/s";
}

std::string bar(double fraction) {
  constexpr int kWidth = 24;
  int filled = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * kWidth));
  std::string s = "[";
  for (int i = 0; i < kWidth; ++i) s += i < filled ? "#" : "-";
  return s + "]";
}

std::string joinNonEmpty(std::initializer_list<std::string> parts, const std::string& sep) {
  std::string out;
  for (const auto& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Where the figures of the summary start.
constexpr size_t kFigureColumn = 12;

// Columns taken by our own (valid UTF-8) text: one per character.
size_t columns(std::string_view s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The phases as the page names them.
const char* phaseText(const std::string& phase) {
  if (phase == "detect") return texts::kFindingServer;
  if (phase == "select") return texts::kChoosingServer;
  if (phase == "ping") return texts::kMeasuringPing;
  if (phase == "download") return texts::kMeasuringDownload;
  if (phase == "upload") return texts::kMeasuringUpload;
  if (phase == "telemetry") return texts::kSavingResult;
  return "";
}

class TextRenderer final : public Renderer {
 public:
  TextRenderer(std::FILE* out, bool live) : out_(out), live_(live) {}

  void event(const std::string& name, const std::optional<Json>& payload) override {
    const Json p = payload.value_or(Json::object());
    if (name == "progress") return progress(p);
    endLive();
    if (name == "info") {
      line(label(texts::kConnection) + str(p, "mode") + " · " + str(p, "detect"));
      line("  " + label(texts::kLocalIp) + orDash(str(p, "localIp")) + " · " + label(texts::kPublicIp) +
           orDash(str(p, "publicIp")));
      std::string where =
          joinNonEmpty({str(p, "isp"), joinNonEmpty({str(p, "city"), str(p, "country")}, ", ")}, " · ");
      if (!where.empty()) line("  " + where);
      if (auto l = p.find("link"); l != p.end() && l->is_object())
        line("  " + label(texts::kLink) + str(*l, "summary"));
    } else if (name == "target") {
      line(label(texts::kServer) + str(p, "name") + " (" + str(p, "host") + ")");
    } else if (name == "done") {
      bool saved = str(p, "telemetry") == "ok";
      line(saved ? texts::kTestDone : texts::kTestDoneNotSaved);
      line("  " + figure(texts::kPing) + fmtMs(num(p, "pingMs")));
      line("  " + figure(texts::kJitter) + fmtMs(num(p, "jitterMs")));
      line("  " + figure(texts::kDownload) + fmtMbps(num(p, "dlMbps")));
      line("  " + figure(texts::kUpload) + fmtMbps(num(p, "ulMbps")));
      const auto dl = p.find("loadedDl");
      const auto ul = p.find("loadedUl");
      if (dl != p.end() && ul != p.end() && dl->is_object() && ul->is_object()) {
        std::string loaded = label(texts::kLoadedLatency) + "↓ " + fmtMs(num(*dl, "medianMs")) + " · ↑ " +
                             fmtMs(num(*ul, "medianMs"));
        if (const auto grade = str(p, "bloatGrade"); !grade.empty()) {
          loaded += " · " + std::string(texts::kGrade) + " " + grade;
        }
        line("  " + loaded);
      }
      if (saved) {
        line("  " + label(texts::kTestId) + str(p, "testId") + " · " + str(p, "finishedAt"));
        line("  " + label(texts::kShareLink) + str(p, "shareUrl"));
      } else {
        line("  " + label(texts::kSaveFailed) + str(p, "telemetry"));
      }
      if (auto w = str(p, "linkWarning"); !w.empty()) line("  " + w);
    } else if (name == "failed") {
      line(label(texts::kTestFailed) +
           (payload && payload->is_string() ? payload->get<std::string>() : std::string()));
    } else if (name == "aborted") {
      line(texts::kTestAborted);
    }
  }

 private:
  static std::string orDash(const std::string& s) { return s.empty() ? "–" : s; }
  static std::string label(const char* name) { return std::string(name) + ": "; }
  // A figure's label padded so that the values line up.
  static std::string figure(const char* name) {
    std::string text = label(name);
    for (size_t width = columns(text); width < kFigureColumn; ++width) text += ' ';
    return text;
  }

  // Lines carry text from outside (names, addresses, errors): bad bytes and control characters are
  // shown as U+FFFD.
  void line(const std::string& s) {
    std::fprintf(out_, "%s\n", terminalText(s).c_str());
    std::fflush(out_);
  }

  void progress(const Json& p) {
    const std::string phase = str(p, "phase");
    if (phase == "download-done") {
      endLive();
      line(label(texts::kDownload) + fmtMbps(num(p, "mbps")));
      return;
    }
    if (phase != livePhase_) {
      endLive();
      livePhase_ = phase;
      if (!live_) line(phaseText(phase));
    }
    if (phase == "ping") {
      pingLine_ = "Ping: " + fmtMs(num(p, "pingMs")) + " · jitter " + fmtMs(num(p, "jitterMs"));
      lastLine_ = std::string(phaseText(phase)) + "  " + pingLine_ + "  " + bar(num(p, "fraction"));
    } else if (phase == "download" || phase == "upload") {
      lastLine_ =
          std::string(phaseText(phase)) + "  " + fmtMbps(num(p, "mbps")) + "  " + bar(num(p, "fraction"));
    } else {
      lastLine_ = phaseText(phase);
    }
    if (live_) {
      std::fprintf(out_, "\r\033[K%s", terminalText(lastLine_).c_str());
      std::fflush(out_);
    }
  }

  // Ends the phase's live line, leaving its last state on screen.
  void endLive() {
    if (livePhase_.empty()) return;
    if (live_) {
      std::fprintf(out_, "\n");
    } else if (livePhase_ == "ping") {
      line(pingLine_);
    }
    livePhase_.clear();
  }

  std::FILE* out_;
  bool live_;
  std::string livePhase_;
  std::string lastLine_;
  std::string pingLine_;
};

}  // namespace

std::unique_ptr<Renderer> makeJsonRenderer(std::FILE* out) {
  return std::make_unique<JsonRenderer>(out);
}
std::unique_ptr<Renderer> makeTextRenderer(std::FILE* out, bool live) {
  return std::make_unique<TextRenderer>(out, live);
}

}  // namespace torvak::cli
