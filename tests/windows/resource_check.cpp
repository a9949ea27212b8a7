// resource_check PROGRAM EXPECTED: reads a built Windows program's resources as Windows does (version
// record, manifest, icon) and fails with a message for every value that differs from EXPECTED, a UTF-8
// file of three lines: the version, the description and the icon's sizes in pixels (empty: no icon). (A
// file, since a command line reaches a Windows program in its code page.)
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/wide.h"

namespace {

using torvak::narrow;
using torvak::widen;

// Checks add to this and carry on, so one run reports every mismatch it reaches; main turns a
// count above zero into exit status 1.
int failures = 0;

void expect(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "resource_check: %s\n", what.c_str());
    ++failures;
  }
}

// Looks the text up in one string block, 040504B0; a record that keeps its texts under another
// block reads as "(missing)", which then fails the comparison in checkVersion. VerQueryValueW
// gives a pointer into info, so the text is copied out before returning.
std::wstring stringValue(std::vector<char>& info, const wchar_t* name) {
  std::wstring key = std::wstring(L"\\StringFileInfo\\040504B0\\") + name;
  wchar_t* value = nullptr;
  UINT length = 0;
  if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &length) ||
      value == nullptr)
    return L"(missing)";
  // For string values the length counts the terminating null: "1.4.2" gives 6, and 5 characters
  // are kept. The test for zero keeps the unsigned subtraction from wrapping.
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
  // Mapped as data, the program is not run and its imports are not loaded; only its resources can
  // be reached.
  HMODULE image =
      LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  expect(image != nullptr, "the program cannot be opened for its resources");
  if (image == nullptr) return;
  HRSRC found = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  expect(found != nullptr, "no manifest (resource 1 of type 24)");
  if (found != nullptr) {
    HGLOBAL loaded = LoadResource(image, found);
    const char* bytes = static_cast<const char*>(LockResource(loaded));
    // The resource's bytes carry no promised terminating null, so the string is built with the
    // resource's own size.
    std::string manifest(bytes, SizeofResource(image, found));
    const std::string wanted[] = {
        "level=\"asInvoker\"",           "uiAccess=\"false\"",
        ">PerMonitorV2</dpiAwareness>",  ">true</dpiAware>",
        "version=\"" + version + ".0\"",
    };
    // This is a plain text search, not an XML parse: spacing, quotes and attribute order inside
    // each wanted piece have to match exactly.
    for (const auto& w : wanted) expect(manifest.find(w) != std::string::npos, "manifest lacks " + w);
    expect(manifest.find("requireAdministrator") == std::string::npos, "manifest asks for administrator");
  }
  FreeLibrary(image);
}

std::string sizesText(const std::vector<int>& sizes) {
  std::string text;
  for (int px : sizes) text += (text.empty() ? "" : " ") + std::to_string(px);
  return text.empty() ? "(none)" : text;
}

// Icon group 1 (the file's icon in Explorer, the window's LoadIcon(module, 1)) holds an image of each
// wanted size and no other, and Windows makes an icon of that size from each.
void checkIcon(const std::wstring& program, std::vector<int> sizes) {
  HMODULE image =
      LoadLibraryExW(program.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (image == nullptr) return;  // checkManifest has said so
  // Type 14 is RT_GROUP_ICON.
  HRSRC group = FindResourceW(image, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));
  // Only group 1 is looked at, both for an icon that should exist and for one that should not.
  if (sizes.empty()) {
    expect(group == nullptr, "an icon (group 1), though none was expected");
  } else if (group == nullptr) {
    expect(false, "no icon (resource 1 of type 14, RT_GROUP_ICON)");
  } else {
    // The group: reserved, type 1, count, then 14 bytes an image (width, where 0 stands for 256, height,
    // colours, reserved, planes, bits, bytes, id).
    auto* dir = static_cast<BYTE*>(LockResource(LoadResource(image, group)));
    DWORD dirSize = SizeofResource(image, group);
    // Reads a little-endian 16-bit number without needing alignment: bytes 04 00 give 4. It checks
    // no bounds, so the callers must.
    auto word = [&](DWORD at) { return unsigned{dir[at]} | unsigned{dir[at + 1]} << 8; };
    // The order of the tests matters: the header's 6 bytes are known to be there before word(2)
    // and word(4) read them. With four images the group needs at least 6 + 14 * 4 = 62 bytes,
    // which covers the loop that reads the widths.
    if (dirSize < 6 || word(2) != 1 || dirSize < 6 + 14 * word(4)) {
      expect(false, "the icon group is malformed");
    } else {
      std::vector<int> found;
      for (unsigned i = 0; i < word(4); ++i) found.push_back(dir[6 + 14 * i] == 0 ? 256 : dir[6 + 14 * i]);
      // Sorting both lists makes the order in the group and in EXPECTED irrelevant. Duplicates
      // still count: 16 16 32 differs from 16 32.
      std::sort(found.begin(), found.end());
      std::sort(sizes.begin(), sizes.end());
      expect(found == sizes, "icon sizes " + sizesText(found));
      for (int px : sizes) {
        std::string what = "the " + std::to_string(px) + " px icon ";
        // The lookup returns the closest match, so a missing size can still yield an id; the
        // bitmap's measured size below is what shows that another image was picked.
        int id = LookupIconIdFromDirectoryEx(dir, TRUE, px, px, LR_DEFAULTCOLOR);
        // Type 3 is RT_ICON.
        HRSRC entry = id != 0 ? FindResourceW(image, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(3)) : nullptr;
        if (entry == nullptr) {
          expect(false, what + "is missing");
          continue;
        }
        auto* bits = static_cast<BYTE*>(LockResource(LoadResource(image, entry)));
        // Zero for width and height, without LR_DEFAULTSIZE, keeps the image's own size. Asking
        // for px here would scale any image to fit and make the size check pass regardless.
        HICON icon = CreateIconFromResourceEx(bits, SizeofResource(image, entry), TRUE, 0x00030000, 0, 0,
                                              LR_DEFAULTCOLOR);
        // Zeroed so that the clean-up below can test the handles even when no icon was made and
        // GetIconInfo never ran.
        ICONINFO parts{};
        BITMAP bitmap{};
        if (icon == nullptr || !GetIconInfo(icon, &parts) || parts.hbmColor == nullptr ||
            GetObjectW(parts.hbmColor, sizeof bitmap, &bitmap) == 0) {
          expect(false, what + "cannot be made");
        } else {
          expect(bitmap.bmWidth == px && bitmap.bmHeight == px,
                 what + "is " + std::to_string(bitmap.bmWidth) + "x" + std::to_string(bitmap.bmHeight));
        }
        // GetIconInfo hands out new bitmaps that the caller must delete, apart from the icon
        // itself.
        if (parts.hbmColor != nullptr) DeleteObject(parts.hbmColor);
        if (parts.hbmMask != nullptr) DeleteObject(parts.hbmMask);
        if (icon != nullptr) DestroyIcon(icon);
      }
    }
  }
  // dir and bits point into the mapped image, so it is released only after the last use of them.
  FreeLibrary(image);
}

}  // namespace

// Exit status 0 means all as expected, 1 that some check failed, and 2 that the arguments or the
// EXPECTED file could not be used.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: resource_check PROGRAM EXPECTED\n");
    return 2;
  }
  std::ifstream expected(argv[2]);
  std::string version, description, iconLine;
  // The third line must exist even when no icon is wanted: a file ending "description\n\n" gives
  // an empty icon line, while one ending "description\n" fails here.
  if (!std::getline(expected, version) || !std::getline(expected, description) ||
      !std::getline(expected, iconLine)) {
    std::fprintf(stderr, "resource_check: %s cannot be read\n", argv[2]);
    return 2;
  }
  std::vector<int> iconSizes;
  std::istringstream sizeWords(iconLine);
  // "16 32 48" becomes three sizes; reading stops at the first word that is not a number.
  for (int px = 0; sizeWords >> px;) iconSizes.push_back(px);
  std::wstring program = widen(argv[1]);
  checkVersion(program, version, description);
  checkManifest(program, version);
  checkIcon(program, iconSizes);
  if (failures == 0) std::printf("%s: resources as expected\n", argv[1]);
  return failures == 0 ? 0 : 1;
}
