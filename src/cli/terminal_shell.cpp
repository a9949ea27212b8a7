#include "cli/terminal_shell.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/numtext.h"
#include "core/utf8.h"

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
  constexpr int width = 24;
  int filled = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * width));
  std::string s = "[";
  for (int i = 0; i < width; ++i) s += i < filled ? "#" : "-";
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

// Czech texts of the phases, as the page shows them.
const char* phaseText(const std::string& phase) {
  if (phase == "detect") return "Hledám server…";
  if (phase == "select") return "Vybírám nejrychlejší server podle pingu…";
  if (phase == "ping") return "Měřím odezvu…";
  if (phase == "download") return "Měřím stahování…";
  if (phase == "upload") return "Měřím odesílání…";
  if (phase == "telemetry") return "Ukládám výsledek…";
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
      line("Připojení: " + str(p, "mode") + " · " + str(p, "detect"));
      line("  Lokální IP: " + orDash(str(p, "localIp")) + " · veřejná IP: " + orDash(str(p, "publicIp")));
      std::string where =
          joinNonEmpty({str(p, "isp"), joinNonEmpty({str(p, "city"), str(p, "country")}, ", ")}, " · ");
      if (!where.empty()) line("  " + where);
      if (auto l = p.find("link"); l != p.end() && l->is_object()) line("  Linka: " + str(*l, "summary"));
    } else if (name == "target") {
      line("Server: " + str(p, "name") + " (" + str(p, "host") + ")");
    } else if (name == "done") {
      bool saved = str(p, "telemetry") == "ok";
      line(saved ? "Měření dokončeno" : "Měření dokončeno, ale neuložilo se");
      line("  Ping:       " + fmtMs(num(p, "pingMs")));
      line("  Jitter:     " + fmtMs(num(p, "jitterMs")));
      line("  Stahování:  " + fmtMbps(num(p, "dlMbps")));
      line("  Odesílání:  " + fmtMbps(num(p, "ulMbps")));
      if (saved) {
        line("  ID testu: " + str(p, "testId") + " · " + str(p, "finishedAt"));
        line("  Odkaz: " + str(p, "shareUrl"));
      } else {
        line("  Uložení do historie selhalo: " + str(p, "telemetry"));
      }
      if (auto w = str(p, "linkWarning"); !w.empty()) line("  " + w);
    } else if (name == "failed") {
      line("Chyba měření: " +
           (payload && payload->is_string() ? payload->get<std::string>() : std::string()));
    } else if (name == "aborted") {
      line("Měření přerušeno");
    }
  }

 private:
  static std::string orDash(const std::string& s) { return s.empty() ? "–" : s; }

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
      line("Stahování: " + fmtMbps(num(p, "mbps")));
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
