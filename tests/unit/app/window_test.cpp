/*
 * Checks how the window gets its size and when it appears. chooseScreen gives the index of one
 * screen, fitSize turns a screen's dimensions into a window size, and App::domReady applies them
 * through the Shell before centring and showing the window. WindowShell writes down each call as
 * text, so a whole sequence can be compared at once.
 */
#include "app/window.h"

#include <gtest/gtest.h>

#include <vector>

#include "app/app.h"
#include "support/profiles.h"

namespace torvak {
namespace {

// The size stays between 640x520 and 980x860. On 1366x768 the width fits and the height shrinks to
// 691; on 640x480 the lower limit wins, though 520 is taller than the screen. A side of zero or
// less counts as unknown and gets its full size without affecting the other: 0x600 gives 980x528.
TEST(FitSize, SizesForScreens) {
  struct Case {
    int w, h;
    WindowSize want;
  };
  const Case cases[] = {
      {1920, 1080, {980, 860}}, {1366, 768, {980, 691}},      {1280, 720, {980, 648}}, {800, 600, {736, 528}},
      {640, 480, {640, 520}},   {0, 0, {980, 860}},           {-5, -1, {980, 860}},    {0, 600, {980, 528}},
      {3840, -1, {980, 860}},   {100000, 100000, {980, 860}},
  };
  for (const auto& c : cases) EXPECT_EQ(fitSize(c.w, c.h), c.want) << c.w << " x " << c.h;
}

TEST(ChooseScreen, CurrentThenLastPrimaryThenFirst) {
  struct Case {
    const char* name;
    std::vector<Screen> screens;
    std::size_t want;
  };
  // The two flags are current, then primary. The first current screen wins, but among primaries
  // the last one does.
  const Case cases[] = {
      {"second current beats first primary", {{false, true, 1920, 1080}, {true, false, 1280, 720}}, 1},
      {"first current wins", {{false, false, 1, 1}, {true, false, 2, 2}, {true, true, 3, 3}}, 1},
      {"no current or primary: first", {{false, false, 800, 600}, {false, false, 1920, 1080}}, 0},
      {"later primary replaces earlier", {{false, true, 1, 1}, {false, false, 2, 2}, {false, true, 3, 3}}, 2},
      {"one screen", {{false, false, 1920, 1080}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(chooseScreen(c.screens), c.want) << c.name;
}

// Records what domReady asks of the window.
class WindowShell final : public Shell {
 public:
  // Left unset, it plays a shell that can't list its screens.
  std::optional<std::vector<Screen>> list;
  std::vector<std::string> calls;

  void emit(const std::string&, const std::optional<Json>&) override {}
  void openURL(const std::string&) override {}
  bool copyText(const std::string&) override { return true; }
  void quit() override {}
  std::optional<std::vector<Screen>> screens() override {
    calls.push_back("screens");
    return list;
  }
  void setSize(int w, int h) override {
    calls.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
  }
  void centre() override { calls.push_back("centre"); }
  void show() override { calls.push_back("show"); }
};

// Without a usable screen the size is left alone, but the window must still be centred and shown,
// or it would stay hidden.
TEST(DomReady, SizesCentresAndShowsOnEveryPath) {
  using Calls = std::vector<std::string>;
  struct Case {
    const char* name;
    std::optional<std::vector<Screen>> screens;
    Calls want;
  };
  const Case cases[] = {
      {"current screen",
       std::vector<Screen>{{false, true, 1920, 1080}, {true, false, 1366, 768}},
       {"screens", "size 980x691", "centre", "show"}},
      {"list fails", std::nullopt, {"screens", "centre", "show"}},
      {"empty list", std::vector<Screen>{}, {"screens", "centre", "show"}},
  };
  for (const auto& c : cases) {
    WindowShell shell;
    shell.list = c.screens;
    App app(shell, test::loopbackSettings("http://127.0.0.1:9"));
    app.startup(Context::background());
    app.domReady(Context::background());
    EXPECT_EQ(shell.calls, c.want) << c.name;
  }
}

}  // namespace
}  // namespace torvak
