/*
 * Links the test's event stream to the terminal. emit receives each event on the test's task,
 * passes it to the renderer and records how the test ended; waitForEnd blocks another thread until
 * that outcome is there. One mutex covers the renderer, the failure detail and the outcome, so
 * output from beginTest and from events cannot mix. The renderers turn the same events into JSON
 * lines, readable text or CSV rows, and those that keep state between events reset it as a phase
 * or test ends.
 */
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
    // The detail goes only with "failed", so failureDetail has to be called before that event to
    // have an effect.
    renderer_->event(name, payload, name == "failed" ? detail_ : std::string());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "torvak-cli: %s\n", e.what());
  }
  // Any other name, such as "progress" or "info", maps to Running and leaves the outcome alone.
  Outcome o = name == "done"      ? Outcome::Done
              : name == "failed"  ? Outcome::Failed
              : name == "aborted" ? Outcome::Aborted
                                  : Outcome::Running;
  if (o != Outcome::Running) {
    // Cleared at every kind of end, so a detail from one test cannot show up with the failure of a
    // later one.
    detail_.clear();
    outcome_ = o;
    cv_.notify_all();
  }
}

// Only stores the text; emit hands it to the renderer with the next "failed" event.
void TerminalShell::failureDetail(const std::string& technical) {
  std::lock_guard lk(mu_);
  detail_ = technical;
}

// Does not reset the outcome; waitForEnd does that when it collects one. Each test that ends
// therefore needs its waitForEnd before the next begins.
void TerminalShell::beginTest(int index, int count) {
  std::lock_guard lk(mu_);
  try {
    renderer_->beginTest(index, count);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "torvak-cli: %s\n", e.what());
  }
}

Outcome TerminalShell::waitForEnd() {
  std::unique_lock lk(mu_);
  // The predicate also covers a test that ended before this call: the wait then returns at once.
  cv_.wait(lk, [&] { return outcome_ != Outcome::Running; });
  // Taking the outcome puts Running back, otherwise the wait for the next test would return
  // immediately with this result.
  return std::exchange(outcome_, Outcome::Running);
}

// Writes a decimal comma and groups the digits by three with a thin space. From "12345.60" the
// integer part has 5 digits; after the '2' three are left, so the space goes there and the result
// reads "12 345,60".
std::string czechNumber(double v, int decimals) {
  if (!std::isfinite(v)) return "–";
  std::string plain = fixedText(v, decimals);
  const size_t sign = plain.starts_with('-') ? 1 : 0;
  // Without a decimal point find gives npos, and min makes the whole text the integer part.
  const size_t point = std::min(plain.find('.'), plain.size());
  std::string out = plain.substr(0, sign);
  for (size_t i = sign; i < point; ++i) {
    out += plain[i];
    // Digits still to come before the point. The test for more than zero keeps a space from
    // landing right before the comma.
    const size_t left = point - i - 1;
    if (left > 0 && left % 3 == 0) out += "\u2009";
  }
  if (point < plain.size()) out += "," + plain.substr(point + 1);
  return out;
}

namespace {

// Columns taken by our own (valid UTF-8) text: one per character.
size_t columns(std::string_view s) {
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx): "↓ 5" has five bytes but
  // three columns.
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// The first `count` characters of s.
std::string firstColumns(const std::string& s, size_t count) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    // Reached at the first byte of the character after the last one wanted, so the cut never
    // splits a multi-byte character. For "↓ 5" and a count of 1 it cuts at byte 3, right after the
    // arrow.
    if (seen++ == count) return s.substr(0, i);
  }
  return s;
}

}  // namespace

// Picks the first form that fits, so callers list them from fullest to shortest. A width of 0
// means unknown and gives the first form uncut. If none fits, the last one is cut: with width 6,
// five characters and the ellipsis remain.
std::string fitted(const std::vector<std::string>& forms, size_t width) {
  if (forms.empty()) return "";
  if (width == 0) return forms.front();
  for (const auto& f : forms)
    if (columns(f) <= width) return f;
  // A single column has no room for both text and an ellipsis.
  if (width == 1) return firstColumns(forms.back(), 1);
  return firstColumns(forms.back(), width - 1) + "…";
}

namespace {

// Writes one object per line for each event, progress included. It does not override beginTest, so
// the number of the test does not appear in its own output.
class JsonRenderer final : public Renderer {
 public:
  explicit JsonRenderer(std::FILE* out) : out_(out) {}
  void event(const std::string& name, const std::optional<Json>& payload,
             const std::string& detail) override {
    Json line = Json::object();
    line["event"] = name;
    // "payload" and "detail" are left out when there is nothing to say, so a reader must not
    // expect them on each line.
    if (payload) line["payload"] = *payload;
    if (!detail.empty()) line["detail"] = detail;
    // Text from outside may hold invalid UTF-8: it is written as U+FFFD, never thrown at the test task.
    std::fprintf(out_, "%s\n", line.dump(-1, ' ', false, Json::error_handler_t::replace).c_str());
    // Flushed per event, so a program reading through a pipe sees it at once and not when the
    // buffer fills.
    std::fflush(out_);
  }

 private:
  std::FILE* out_;
};

// A missing key and a value of another type both give "", so an incomplete payload does not throw.
std::string str(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Missing gives 0, which ms shows as a dash but rate shows as a real zero.
double num(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : 0.0;
}

std::string bar(double fraction) {
  constexpr int kWidth = 24;
  // Rounded to the nearest cell: 0.3 of 24 is 7.2, so 7 are filled and 17 are not. The clamp keeps
  // a fraction outside 0 to 1 from changing the bar's length.
  int filled = static_cast<int>(std::lround(std::clamp(fraction, 0.0, 1.0) * kWidth));
  std::string s = "[";
  for (int i = 0; i < kWidth; ++i) s += i < filled ? "#" : "-";
  return s + "]";
}

// Separators go only between parts that are kept: with no city, the country stands alone without a
// leading comma.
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

// Prints a readable report. While a phase runs, livePhase_ names it, and on a live terminal its
// line is still open without a line break; endLive has to close it before anything else is
// printed.
class TextRenderer final : public Renderer {
 public:
  TextRenderer(std::FILE* out, TextStyle style) : out_(out), style_(std::move(style)) {}

  void beginTest(int index, int count) override {
    // A single test gets no heading; in a series, a blank line separates each test from the one
    // before.
    if (count < 2) return;
    if (index > 1) line("");
    line(texts::testOfCount(index, count));
  }

  void event(const std::string& name, const std::optional<Json>& payload, const std::string&) override {
    const Json p = payload.value_or(Json::object());
    // Handled before endLive, since an update must rewrite the open line and not close it. With
    // progress switched off, livePhase_ stays empty and endLive does nothing.
    if (name == "progress") {
      if (style_.progress) progress(p);
      return;
    }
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
      // Any telemetry value other than "ok" means the result was not saved, and that value is then
      // printed as the reason.
      bool saved = str(p, "telemetry") == "ok";
      line(saved ? texts::kTestDone : texts::kTestDoneNotSaved);
      line("  " + figure(texts::kPing) + ms(num(p, "pingMs")));
      line("  " + figure(texts::kJitter) + ms(num(p, "jitterMs")));
      line("  " + figure(texts::kDownload) + rate(num(p, "dlMbps")));
      line("  " + figure(texts::kUpload) + rate(num(p, "ulMbps")));
      const auto dl = p.find("loadedDl");
      const auto ul = p.find("loadedUl");
      // Shown only when both directions were measured; the grade is added if there is one.
      if (dl != p.end() && ul != p.end() && dl->is_object() && ul->is_object()) {
        std::string loaded = label(texts::kLoadedLatency) + "↓ " + ms(num(*dl, "medianMs")) + " · ↑ " +
                             ms(num(*ul, "medianMs"));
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
      // The payload of this event is a plain string, not an object. The technical detail is not
      // printed in text output.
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
    // Padded by columns and not by bytes, otherwise labels with accented letters would come out
    // too short. A label already 12 columns or longer gets no padding.
    for (size_t width = columns(text); width < kFigureColumn; ++width) text += ' ';
    return text;
  }
  // Latencies with one decimal, "–" for nothing.
  static std::string ms(double v) { return v > 0 ? czechNumber(v, 1) + " ms" : "–"; }
  // Rates with two decimals, in megabits or (--bytes) megabytes per second.
  std::string rate(double mbps) const {
    // Eight bits to the byte: 100 Mb/s is shown as 12,50 MB/s.
    return style_.bytes ? czechNumber(mbps / 8, 2) + " MB/s" : czechNumber(mbps, 2) + " Mb/s";
  }

  // Lines carry text from outside (names, addresses, errors): bad bytes and control characters are
  // shown as U+FFFD.
  void line(const std::string& s) {
    std::fprintf(out_, "%s\n", terminalText(s).c_str());
    std::fflush(out_);
  }

  void progress(const Json& p) {
    const std::string phase = str(p, "phase");
    // The final download rate gets a line of its own. endLive has cleared livePhase_ by then, so
    // the next phase starts as a new one.
    if (phase == "download-done") {
      endLive();
      line(label(texts::kDownload) + rate(num(p, "mbps")));
      return;
    }
    // A new phase closes the previous line. Without a live terminal only the phase's name is
    // printed here, once, and later updates of the same phase print nothing.
    if (phase != livePhase_) {
      endLive();
      livePhase_ = phase;
      if (!style_.live) line(phaseText(phase));
    }
    const std::string name = phaseText(phase);
    // Best first; a narrow terminal drops the bar, then the phase's name, then cuts the rest.
    std::vector<std::string> forms;
    if (phase == "ping") {
      // Kept in a member because endLive prints it as the ping's result when the terminal is not
      // live.
      pingLine_ = "Ping: " + ms(num(p, "pingMs")) + " · jitter " + ms(num(p, "jitterMs"));
      forms = {name + "  " + pingLine_ + "  " + bar(num(p, "fraction")), name + "  " + pingLine_, pingLine_};
    } else if (phase == "download" || phase == "upload") {
      const std::string figure = rate(num(p, "mbps"));
      forms = {name + "  " + figure + "  " + bar(num(p, "fraction")), name + "  " + figure,
               (phase == "download" ? "↓ " : "↑ ") + figure};
    } else {
      forms = {name};
    }
    if (style_.live) {
      // A line as wide as the terminal wraps, and the carriage return then rewrites only its last row:
      // every update would leave a line behind. The last column stays free for the cursor.
      const int width = style_.columns ? style_.columns() : 0;
      // On 80 columns the text gets 79. Zero, for an unknown width, makes fitted return the full
      // form.
      const std::string shown = fitted(forms, width > 1 ? static_cast<size_t>(width - 1) : 0);
      // The carriage return goes back to the line's start and the escape sequence erases to its
      // end, so a shorter text leaves no remains of a longer one. Only the text goes through
      // terminalText, which would replace these control characters.
      std::fprintf(out_, "\r\033[K%s", terminalText(shown).c_str());
      std::fflush(out_);
    }
  }

  // Ends the phase's live line, leaving its last state on screen.
  void endLive() {
    // Makes a second call harmless: no blank line appears when nothing is open.
    if (livePhase_.empty()) return;
    if (style_.live) {
      std::fprintf(out_, "\n");
    } else if (livePhase_ == "ping") {
      line(pingLine_);
    }
    livePhase_.clear();
  }

  std::FILE* out_;
  TextStyle style_;
  // Empty while no phase is being shown.
  std::string livePhase_;
  std::string pingLine_;
};

// RFC 4180: a field with a comma, a quote or a line break is quoted, its quotes doubled.
std::string csvField(const std::string& raw) {
  // Repaired before the search for special characters, so the quoting is decided on the text that
  // is written. For example, a"b,c becomes "a""b,c".
  const std::string s = repairedUtf8(raw);
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A figure without the locale; empty when the test has none (a latency of -1 is no answer).
std::string csvNumber(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_number()) return "";
  const double v = it->get<double>();
  // Zero is kept as a figure here, while the text output shows a latency of zero as a dash.
  return std::isfinite(v) && v >= 0 ? fixedText(v, 2) : "";
}

// Writes the header when created, then one row for each test that ends in "done", "failed" or
// "aborted". Progress events leave no trace.
class CsvRenderer final : public Renderer {
 public:
  explicit CsvRenderer(std::FILE* out) : out_(out) {
    std::fputs(
        "time,mode,server,host,pingMs,jitterMs,dlMbps,ulMbps,loadedDlMs,loadedUlMs,bloatGrade,testId,"
        "shareUrl,telemetry,error,detail\n",
        out_);
    std::fflush(out_);
  }

  void event(const std::string& name, const std::optional<Json>& payload,
             const std::string& detail) override {
    const Json p = payload.value_or(Json::object());
    if (name == "info") {
      // Remembered for a test that fails or is aborted, whose last event does not carry them; a
      // finished test brings its own values in the payload.
      mode_ = str(p, "mode");
    } else if (name == "target") {
      server_ = str(p, "name");
      host_ = str(p, "host");
    } else if (name == "done") {
      // Stands in for a missing latency object, so that csvNumber finds no "medianMs" and leaves
      // the field empty.
      const Json none = Json::object();
      const auto dl = p.find("loadedDl");
      const auto ul = p.find("loadedUl");
      // The fields follow the header's 16 columns in order; a new column has to be added to the
      // header and to both calls of write. The local time is used if the payload has no finishing
      // time.
      write({str(p, "finishedAt").empty() ? localTimestamp() : str(p, "finishedAt"), str(p, "mode"),
             str(p, "target"), str(p, "targetHost"), csvNumber(p, "pingMs"), csvNumber(p, "jitterMs"),
             csvNumber(p, "dlMbps"), csvNumber(p, "ulMbps"),
             csvNumber(dl != p.end() && dl->is_object() ? *dl : none, "medianMs"),
             csvNumber(ul != p.end() && ul->is_object() ? *ul : none, "medianMs"), str(p, "bloatGrade"),
             str(p, "testId"), str(p, "shareUrl"), str(p, "telemetry"), "", ""});
    } else if (name == "failed" || name == "aborted") {
      const std::string error = name == "aborted"          ? std::string(texts::kTestAborted)
                                : payload && p.is_string() ? p.get<std::string>()
                                                           : std::string();
      write({localTimestamp(), mode_, server_, host_, "", "", "", "", "", "", "", "", "", "", error, detail});
    }
  }

 private:
  void write(std::initializer_list<std::string> fields) {
    std::string row;
    for (const auto& f : fields) {
      // Compares addresses, not contents, to find the first field, so an empty or repeated value
      // still gets its comma.
      if (&f != fields.begin()) row += ',';
      row += csvField(f);
    }
    std::fprintf(out_, "%s\n", row.c_str());
    std::fflush(out_);
    // Forgotten after each row, or a later test that fails before its "info" event would be listed
    // with this one's mode and server.
    mode_.clear();
    server_.clear();
    host_.clear();
  }

  std::FILE* out_;
  // What the test told before its end.
  std::string mode_;
  std::string server_;
  std::string host_;
};

}  // namespace

// The renderers keep the stream but never close it, so it must stay open for as long as they are
// used.
std::unique_ptr<Renderer> makeJsonRenderer(std::FILE* out) {
  return std::make_unique<JsonRenderer>(out);
}
std::unique_ptr<Renderer> makeTextRenderer(std::FILE* out, TextStyle style) {
  return std::make_unique<TextRenderer>(out, std::move(style));
}
// The header is written during this call, before any test has started.
std::unique_ptr<Renderer> makeCsvRenderer(std::FILE* out) {
  return std::make_unique<CsvRenderer>(out);
}

}  // namespace torvak::cli
