// The terminal's side of App: renders events as they come and remembers how the test ended.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "app/torvak.h"

namespace torvak::cli {

// Turns the event stream into output; one implementation per output format.
class Renderer {
 public:
  virtual ~Renderer() = default;
  virtual void event(const std::string& name, const std::optional<Json>& payload) = 0;
};

std::unique_ptr<Renderer> makeJsonRenderer(std::FILE* out);
std::unique_ptr<Renderer> makeTextRenderer(std::FILE* out, bool live);

enum class Outcome { Running, Done, Failed, Aborted };

class TerminalShell final : public Shell {
 public:
  explicit TerminalShell(std::unique_ptr<Renderer> r) : renderer_(std::move(r)) {}
  void emit(const std::string& name, const std::optional<Json>& payload) override;
  void openURL(const std::string&) override {}
  bool copyText(const std::string&) override { return false; }
  void quit() override {}

  // Blocks until the test's last event arrived.
  Outcome waitForEnd();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<Renderer> renderer_;
  Outcome outcome_ = Outcome::Running;
};

}  // namespace torvak::cli
