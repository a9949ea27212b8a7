/*
 * Turns a local address into the link record of its adapter, null without one.
 */
#include "engine/adapter.h"
#include "engine/link.h"

namespace torvak {

std::shared_ptr<LinkInfo> DetectLink(const std::string& localIP) {
  auto a = findAdapter(systemAdapters(), parseIP(localIP));
  if (!a) return nullptr;
  return adapterLink(*a, wlanDetails);
}

}  // namespace torvak
