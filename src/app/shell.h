// What App needs from the window (or the terminal). Implementations must accept calls from any thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "app/window.h"
#include "core/json.h"

namespace torvak {

class Shell {
 public:
  virtual ~Shell() = default;
  // Sends one event to the page; payload absent for events without data.
  virtual void emit(const std::string& name, const std::optional<Json>& payload) = 0;
  // Opens an http or https address in the default browser; anything else is refused.
  virtual void openURL(const std::string& address) = 0;
  // Just before a "failed" event, on the same task: the technical text behind its message (the HTTP
  // library's own wording, say). Not part of the page's event; the window has no use for it.
  virtual void failureDetail(const std::string& /*technical*/) {}
  // Writes the clipboard; false when it could not.
  virtual bool copyText(const std::string& text) = 0;
  // Ends the shell's loop; the process then exits.
  virtual void quit() = 0;

  // The window, for domReady. Shells without a window keep these defaults.
  // The monitors; nullopt when they cannot be listed.
  virtual std::optional<std::vector<Screen>> screens() { return std::nullopt; }
  virtual void setSize(int /*width*/, int /*height*/) {}
  virtual void centre() {}
  virtual void show() {}
};

}  // namespace torvak
