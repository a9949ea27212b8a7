#include "engine/link.h"

namespace torvak {

// Placeholder until link detection lands: no link is known, so no summary or warning is shown.
std::shared_ptr<LinkInfo> DetectLink(const std::string& /*localIP*/) {
  return nullptr;
}

}  // namespace torvak
