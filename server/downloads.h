// The download folder: the update manifest and release files served under /download/.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "endpoints.h"

namespace torvak::server {

// The download folder behind /download/: the update manifest (versions.json) and the release files.
// Set once at start, before the server runs; without it every such path is not found.
// Throws when dir is not a readable folder.
void setDownloadFolder(const std::string& dir);

// The folder set by setDownloadFolder, or empty.
std::string downloadFolder();

bool isDownloadPath(std::string_view path);

// What a Range header asks of a file of `size` bytes: the whole file (no header, several ranges, or one
// that cannot be read), one range, or a range that lies past the end.
struct ByteRange {
  enum class Kind { Whole, Part, Unsatisfiable };
  Kind kind = Kind::Whole;
  std::uint64_t first = 0;
  std::uint64_t length = 0;
};
ByteRange parseRange(std::string_view header, std::uint64_t size);

// GET or HEAD of a file inside the folder; nothing outside it is ever served. A GET with one byte range
// gets that part (206), so that an interrupted download resumes.
Reply serveDownload(const Request& request);

}  // namespace torvak::server
