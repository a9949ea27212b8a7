// The terminal's side of App: renders events as they come and remembers how the test ended.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "app/torvak.h"

namespace torvak::cli {

// Turns the event stream into output; one implementation per output format.
class Renderer {
 public:
  virtual ~Renderer() = default;
  // detail: the technical text behind a "failed" event's message, empty otherwise.
  virtual void event(const std::string& name, const std::optional<Json>& payload,
                     const std::string& detail) = 0;
  // Before each test of a run of `count` tests (index counts from 1).
  virtual void beginTest(int /*index*/, int /*count*/) {}
};

// How the human text looks.
struct TextStyle {
  bool live = false;             // a terminal: each phase's progress on one line, rewritten in place
  bool progress = true;          // false: no progress at all, only the connection, the server and the summary
  bool bytes = false;            // rates in MB/s instead of Mb/s
  std::function<int()> columns;  // the terminal's width now, 0 when unknown
};

std::unique_ptr<Renderer> makeJsonRenderer(std::FILE* out);
std::unique_ptr<Renderer> makeTextRenderer(std::FILE* out, TextStyle style);
// Writes the header at once, then one line per test.
std::unique_ptr<Renderer> makeCsvRenderer(std::FILE* out);

// v as our users write it, whatever the process's locale: a decimal comma and a thin space (U+2009)
// between thousands, "15 477,52".
std::string czechNumber(double v, int decimals);

// The first of the forms, best first, that fits in `width` columns; the last one cut to fit when none
// does. width 0 takes the first. One column per character.
std::string fitted(const std::vector<std::string>& forms, size_t width);

enum class Outcome { Running, Done, Failed, Aborted };

class TerminalShell final : public Shell {
 public:
  explicit TerminalShell(std::unique_ptr<Renderer> r) : renderer_(std::move(r)) {}
  void emit(const std::string& name, const std::optional<Json>& payload) override;
  void failureDetail(const std::string& technical) override;
  void openURL(const std::string&) override {}
  bool copyText(const std::string&) override { return false; }
  void quit() override {}

  // Before each test of a repeated run.
  void beginTest(int index, int count);
  // Blocks until the test's last event arrived, and readies the shell for the next test.
  Outcome waitForEnd();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<Renderer> renderer_;
  Outcome outcome_ = Outcome::Running;
  std::string detail_;
};

}  // namespace torvak::cli
