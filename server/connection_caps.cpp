/*
 * Keeps a count per client group and the sum of them all; admit raises both and release lowers
 * both.
 */
#include "connection_caps.h"

#include "address.h"

namespace torvak::server {

bool ConnectionCaps::admit(std::string_view address) {
  const std::string group = clientGroup(address);
  const auto it = perClient_.find(group);
  const std::size_t held = it == perClient_.end() ? 0 : it->second;
  // With the default settings and 1500 open, a group holding 8 is refused and one holding 7 gets
  // in.
  const bool crowded = total_ >= settings_.crowdedFrom && held >= settings_.crowdedPerClient;
  if (total_ >= settings_.maxTotal || held >= settings_.maxPerClient || crowded) return false;
  ++perClient_[group];
  ++total_;
  return true;
}

void ConnectionCaps::release(std::string_view address) {
  const auto it = perClient_.find(clientGroup(address));
  if (it == perClient_.end()) return;
  --total_;
  // Groups at zero are dropped, so the map never outgrows total_.
  if (--it->second == 0) perClient_.erase(it);
}

std::size_t ConnectionCaps::heldBy(std::string_view address) const {
  const auto it = perClient_.find(clientGroup(address));
  return it == perClient_.end() ? 0 : it->second;
}

}  // namespace torvak::server
