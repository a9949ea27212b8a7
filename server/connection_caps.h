// Who may open one more connection: the caps in all and per client, counted per client group (an IPv4
// address, an IPv6 /64), with the last part of the cap kept for clients that hold few connections.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_map>

namespace torvak::server {

struct ConnectionCapSettings {
  std::size_t maxTotal = 2000;
  std::size_t maxPerClient = 64;
  // Once this many are open, a client that already holds crowdedPerClient connections gets no more: a
  // flood from a few addresses then leaves the rest of the cap to everybody else.
  std::size_t crowdedFrom = 1500;
  std::size_t crowdedPerClient = 8;
};

// Plain counting; the caller serialises the calls.
class ConnectionCaps {
 public:
  explicit ConnectionCaps(const ConnectionCapSettings& settings) : settings_(settings) {}

  // Takes a place for a connection from address; false when a cap says no. The place is counted under
  // the address's client group until release(address).
  bool admit(std::string_view address);
  void release(std::string_view address);

  std::size_t open() const { return total_; }
  std::size_t heldBy(std::string_view address) const;

 private:
  ConnectionCapSettings settings_;
  std::size_t total_ = 0;
  std::unordered_map<std::string, std::size_t> perClient_;
};

}  // namespace torvak::server
