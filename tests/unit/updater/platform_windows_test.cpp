// The updater's Windows seam: BCrypt's digest, the program's own path, the roaming application-data
// folder, the swap of a program file that is running, and the restart through CreateProcessW. The
// programs started here are copies of record_start.exe, which sits beside this test program.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/exe_path.h"
#include "core/text.h"
#include "core/wide.h"
#include "support/fake_shell.h"
#include "support/profiles.h"
#include "support/update_fixture.h"
#include "updater/platform.h"
#include "updater/updater.h"

namespace torvak {
namespace {

using test::exists;
using test::readFile;
using test::TempDir;
using test::writeFile;

std::string digestInPieces(const std::string& data, const std::vector<size_t>& pieces) {
  updater::platform::Sha256 h;
  size_t at = 0;
  for (size_t i = 0; at < data.size(); ++i) {
    const size_t n = std::min(pieces[i % pieces.size()], data.size() - at);
    h.update(data.data() + at, n);
    at += n;
  }
  return h.hexDigest();
}

TEST(WindowsUpdater, DigestOfBCrypt) {
  struct Case {
    std::string data;
    const char* sha256;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.substr(0, 16));
    EXPECT_EQ(updater::sha256Hex(c.data), c.sha256);
    // Pieces across and along the 64-byte blocks, as a download delivers them.
    EXPECT_EQ(digestInPieces(c.data, {1, 63, 64, 65, 1000, 65536}), c.sha256);
  }
}

TEST(WindowsUpdater, ExePathNamesThisProgram) {
  const std::string path = exePath();
  ASSERT_FALSE(path.empty());
  EXPECT_NE(path.rfind("\\\\?\\", 0), 0u) << path;
  const auto p = updater::platform::toPath(path);
  EXPECT_TRUE(p.is_absolute()) << path;
  EXPECT_TRUE(equalFold(updater::platform::fromPath(p.filename()), "unit_tests.exe")) << path;
  wchar_t own[MAX_PATH * 4];
  DWORD n = GetModuleFileNameW(nullptr, own, MAX_PATH * 4);
  ASSERT_GT(n, 0u);
  EXPECT_TRUE(std::filesystem::equivalent(p, std::filesystem::path(std::wstring(own, n)))) << path;
}

// A path with forward slashes only, UTF-8.
std::string generic(const std::string& path) {
  const std::u8string u = updater::platform::toPath(path).generic_u8string();
  return std::string(u.begin(), u.end());
}

TEST(WindowsUpdater, PendingRecordInTheRoamingFolder) {
  TempDir dir;
  const std::string roaming = dir / "Roaming Řehoř Žluťoučký";
  std::filesystem::create_directories(updater::platform::toPath(roaming));
  test::setConfigHome(roaming);
  const std::string path = updater::statePath();
  EXPECT_EQ(generic(path), generic(roaming + "/TORVAK-Speedtest/updated.json"));

  updater::SavePending({"9.9.9", {"Nové měření"}, "", ""});
  EXPECT_TRUE(std::filesystem::exists(updater::platform::toPath(path)));
  auto got = updater::TakePending("9.9.9");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Notes, std::vector<std::string>{"Nové měření"});

  test::setConfigHome("");
  EXPECT_EQ(updater::statePath(), "");
}

// Sets an environment variable of this process, which programs it starts inherit; "" removes it.
void setVariable(const wchar_t* name, const std::string& value) {
  SetEnvironmentVariableW(name, value.empty() ? nullptr : widen(value).c_str());
}

// The record a started program wrote, line by line; nothing when none appeared within a minute.
std::optional<std::vector<std::string>> waitForRecord(const std::string& path) {
  for (int i = 0; i < 3000; ++i) {
    if (std::filesystem::exists(updater::platform::toPath(path))) {
      std::istringstream in(readFile(path));
      std::vector<std::string> lines;
      for (std::string line; std::getline(in, line);) lines.push_back(line);
      return lines;
    }
    Sleep(20);
  }
  return std::nullopt;
}

std::string helperProgram() {
  return updater::platform::fromPath(updater::platform::toPath(exePath()).parent_path() / "record_start.exe");
}

bool copyProgram(const std::string& to) {
  std::filesystem::create_directories(updater::platform::toPath(to).parent_path());
  return CopyFileW(widen(helperProgram()).c_str(), widen(to).c_str(), FALSE);
}

// A running program's file is moved aside and the new release takes its name; the old file is kept
// while that program runs and removed by the next start's tidying.
TEST(WindowsUpdater, ReplacesTheRunningProgram) {
  TempDir dir;
  const std::string program = dir / "TORVAK.exe";
  ASSERT_TRUE(copyProgram(program));
  const std::string running = readFile(program);
  writeFile(program + ".old", "an earlier release");

  setVariable(L"TORVAK_RECORD", dir / "running.txt");
  setVariable(L"TORVAK_HOLD", dir / "release");
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  std::wstring cmd = L"\"" + widen(program) + L"\"";
  ASSERT_TRUE(CreateProcessW(widen(program).c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                             &si, &pi));
  setVariable(L"TORVAK_HOLD", "");
  ASSERT_TRUE(waitForRecord(dir / "running.txt")) << "the program did not start";

  writeFile(program + ".new", "the new release");
  Error err = updater::Replace(program, program + ".new");
  EXPECT_FALSE(err) << err.text();
  EXPECT_EQ(readFile(program), "the new release");
  EXPECT_EQ(readFile(program + ".old"), running);
  EXPECT_FALSE(exists(program + ".new"));
  // Tidying while the old program still runs may leave its file; it never touches the new one.
  updater::Cleanup(program);
  EXPECT_EQ(readFile(program), "the new release");

  writeFile(dir / "release", "");
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  updater::Cleanup(program);
  EXPECT_FALSE(exists(program + ".old"));
  EXPECT_EQ(readFile(program), "the new release");
  setVariable(L"TORVAK_RECORD", "");
}

// RestartApp starts the program file with no arguments, in this working folder and environment, and
// quits; a program that cannot be started is no restart.
TEST(WindowsUpdater, RestartStartsTheProgramWithoutArguments) {
  TempDir dir;
  const std::string program = dir / "nová složka/TORVAK Speedtest.exe";
  ASSERT_TRUE(copyProgram(program));
  const std::string record = dir / "record.txt";
  setVariable(L"TORVAK_RECORD", record);
  setVariable(L"TORVAK_INHERITED", "zděděno");

  struct Case {
    std::string path;
    bool restarted;
  } cases[] = {
      {dir / "absent.exe", false},
      {"", false},
      {program, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    test::FakeShell shell;
    App app(shell, test::loopbackSettings("http://127.0.0.1:1"));
    app.setUpdateSeams({appVersion, [&] { return c.path; }, true});
    EXPECT_EQ(app.RestartApp(), c.restarted);
    EXPECT_EQ(shell.quits(), c.restarted ? 1 : 0);
  }

  auto lines = waitForRecord(record);
  ASSERT_TRUE(lines) << "the program did not start";
  ASSERT_EQ(lines->size(), 3u);
  EXPECT_EQ((*lines)[0], "\"" + program + "\"");
  wchar_t cwd[MAX_PATH * 4];
  EXPECT_EQ((*lines)[1], narrow(std::wstring(cwd, GetCurrentDirectoryW(MAX_PATH * 4, cwd))));
  EXPECT_EQ((*lines)[2], "zděděno");
  setVariable(L"TORVAK_RECORD", "");
  setVariable(L"TORVAK_INHERITED", "");
}

}  // namespace
}  // namespace torvak
