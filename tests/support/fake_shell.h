// A shell that records what App sends, for tests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "app/shell.h"

namespace torvak::test {

struct Event {
  std::string name;
  std::optional<Json> payload;
};

class FakeShell final : public Shell {
 public:
  void emit(const std::string& name, const std::optional<Json>& payload) override {
    std::lock_guard lk(mu_);
    events_.push_back({name, payload});
    cv_.notify_all();
  }
  void openURL(const std::string& a) override {
    std::lock_guard lk(mu_);
    opened_.push_back(a);
  }
  bool copyText(const std::string&) override { return true; }
  void quit() override { ++quits_; }
  int quits() const { return quits_; }

  std::vector<Event> events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Waits until an event of that name (and, when given, progress phase) arrived; false on time-out.
  bool waitFor(const std::string& name, const std::string& phase = "",
               std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] {
      for (auto& e : events_)
        if (e.name == name && (phase.empty() || (e.payload && (*e.payload)["phase"] == phase))) return true;
      return false;
    });
  }
  // Waits for the test's last event and returns its name.
  std::string waitForEnd(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    std::unique_lock lk(mu_);
    std::string end;
    cv_.wait_for(lk, limit, [&] {
      for (auto& e : events_)
        if (e.name == "done" || e.name == "failed" || e.name == "aborted") {
          end = e.name;
          return true;
        }
      return false;
    });
    return end;
  }
  // Event names with the progress phases folded in ("progress:ping"), repeats collapsed.
  std::vector<std::string> sequence() {
    std::vector<std::string> out;
    for (auto& e : events()) {
      std::string n = e.name;
      if (n == "progress" && e.payload) n += ":" + (*e.payload)["phase"].get<std::string>();
      if (out.empty() || out.back() != n) out.push_back(n);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::atomic<int> quits_{0};
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> opened_;
};

}  // namespace torvak::test
