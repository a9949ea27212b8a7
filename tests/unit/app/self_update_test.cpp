// App's update switch: off, as in the distribution packages, CheckUpdates leaves the program's folder,
// the pending record and the page alone; on, the same start-up tidies, reports and starts a check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/app.h"
#include "support/fake_shell.h"
#include "support/profiles.h"
#include "support/update_fixture.h"

namespace torvak {
namespace {

using test::exists;
using test::TempDir;
using test::writeFile;

TEST(AppSelfUpdate, OnlyTheEnabledSwitchTouchesTheProgramAndTheRecord) {
  for (bool enabled : {true, false}) {
    SCOPED_TRACE(enabled ? "enabled" : "disabled");
    TempDir dir;
    test::setConfigHome(dir.path());
    updater::SavePending({appVersion, {"hotovo"}, "http://127.0.0.1:1/aplikace.html", ""});
    const std::string program = dir / "prog";
    writeFile(program, "program");
    writeFile(program + ".new", "a half-downloaded release");

    test::FakeShell shell;
    int pathAsked = 0;
    {
      // Port 1 on loopback: a check that did start would reach nothing outside this machine, and the
      // App's end cancels it during its first wait anyway.
      App app(shell, test::loopbackSettings("http://127.0.0.1:1"));
      app.setUpdateSeams({appVersion,
                          [&] {
                            ++pathAsked;
                            return program;
                          },
                          enabled});
      app.startup(Context::background());
      app.CheckUpdates();
      if (!enabled) {
        EXPECT_FALSE(app.RestartApp());
      }
    }

    EXPECT_EQ(pathAsked, enabled ? 1 : 0);
    EXPECT_EQ(exists(program + ".new"), !enabled);
    std::vector<std::string> events;
    for (const auto& e : shell.events()) events.push_back(e.name);
    EXPECT_EQ(events, enabled ? std::vector<std::string>{"update-done"} : std::vector<std::string>{});
    // The record is still there to take only when nothing took it.
    EXPECT_EQ(updater::TakePending(appVersion).has_value(), !enabled);
    test::setConfigHome("");
  }
}

}  // namespace
}  // namespace torvak
