// resource_check PROGRAM EXPECTED: reads a built Windows program's resources as Windows does (version
// record, manifest) and fails with a message for every value that differs from EXPECTED, a UTF-8 file of
// two lines: the version and the description. (A file, since a command line reaches a Windows program in
// its code page.)
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "core/wide.h"

namespace {

using torvak::narrow;
using torvak::widen;

int failures = 0;

void expect(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "resource_check: %s\n", what.c_str());
    ++failures;
  }
}

std::wstring stringValue(std::vector<char>& info, const wchar_t* name) {
  std::wstring key = std::wstring(L"\\StringFileInfo\\040504B0\\") + name;
  wchar_t* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) ||
      value == nullptr)
    return L"(missing)";
  return std::wstring(value, length > 0 ? length - 1 : 0);
}

void checkVersion(const std::wstring& program, const std::string& version, const std::string& description) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(program.c_str(), &ignored);
  expect(size > 0, "no version record");
  if (size == 0) return;
  std::vector<char> info(size);
  if (!GetFileVersionInfoW(program.c_str(), 0, size, info.data())) {
    expect(false, "the version record cannot be read");
    return;
  }
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) && fixed != nullptr) {
    char numbers[64];
    std::snprintf(numbers, sizeof numbers, "%u.%u.%u.%u", unsigned{HIWORD(fixed->dwFileVersionMS)},
                  unsigned{LOWORD(fixed->dwFileVersionMS)}, unsigned{HIWORD(fixed->dwFileVersionLS)},
                  unsigned{LOWORD(fixed->dwFileVersionLS)});
    expect(numbers == version + ".0", std::string("file version ") + numbers);
    expect(fixed->dwProductVersionMS == fixed->dwFileVersionMS &&
               fixed->dwProductVersionLS == fixed->dwFileVersionLS,
           "product version differs from the file version");
    expect(fixed->dwFileType == VFT_APP, "not marked as an application");
  } else {
    expect(false, "no fixed version");
  }
  struct {
    const wchar_t* name;
    std::string expected;
  } const texts[] = {{L"FileVersion", version},
                     {L"ProductVersion", version},
                     {L"ProductName", "TORVAK Speedtest"},
                     {L"FileDescription", description}};
  for (const auto& t : texts) {
    std::string value = narrow(stringValue(info, t.name));
    expect(value == t.expected, narrow(t.name) + " reads \"" + value + "\"");
  }
}

void checkManifest(const std::wstring& program, const std::string& version) {
  HMODULE image =
      LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  expect(image != nullptr, "the program cannot be opened for its resources");
  if (image == nullptr) return;
  HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  expect(found != nullptr, "no manifest (resource 1 of type 24)");
  if (found != nullptr) {
    HGLOBAL loaded = LoadResource(image, found);
    const char* bytes = static_cast<const char*>(LockResource(loaded));
    std::string manifest(bytes, SizeofResource(image, found));
    const std::string wanted[] = {
        "level=\"asInvoker\"",           "uiAccess=\"false\"",
        ">PerMonitorV2</dpiAwareness>",  ">true</dpiAware>",
        "version=\"" + version + ".0\"",
    };
    for (const auto& w : wanted) expect(manifest.find(w) != std::string::npos, "manifest lacks " + w);
    expect(manifest.find("requireAdministrator") == std::string::npos, "manifest asks for administrator");
  }
  FreeLibrary(image);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: resource_check PROGRAM EXPECTED\n");
    return 2;
  }
  std::ifstream expected(argv[2]);
  std::string version, description;
  if (!std::getline(expected, version) || !std::getline(expected, description)) {
    std::fprintf(stderr, "resource_check: %s cannot be read\n", argv[2]);
    return 2;
  }
  std::wstring program = widen(argv[1]);
  checkVersion(program, version, description);
  checkManifest(program, version);
  if (failures == 0) std::printf("%s: resources as expected\n", argv[1]);
  return failures == 0 ? 0 : 1;
}
