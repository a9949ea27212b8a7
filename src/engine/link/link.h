// Link texts: the one-line summary of the local link and the warning that the link was the limit.
#pragma once

#include <memory>
#include <string>

#include "engine/records.h"

namespace torvak {

// "100 Mb/s", "2,5 Gb/s"; empty for 0 or less.
std::string fmtRate(double mbps);
// The rate text of a link: one rate, or "↓ … / ↑ …" when the two differ.
std::string linkRateText(const LinkInfo& l);
// The warning after a test that reached what the link allows; empty when none. Either may be null.
std::string LinkLimited(const LinkInfo* link, const Result* result);
// The link that holds the local address toward the server, or null.
std::shared_ptr<LinkInfo> DetectLink(const std::string& localIP);

}  // namespace torvak
