// The download folder: the update manifest and release files served under /download/.
#pragma once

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

// GET or HEAD of a file inside the folder; nothing outside it is ever served.
Reply serveDownload(const Request& request);

}  // namespace torvak::server
