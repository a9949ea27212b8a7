// nl80211 replies turned into a Wi-Fi reading. The parsers take the attribute bytes of one generic
// netlink message (after its headers) and never read past them, whatever the kernel or a test sends.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "engine/link/adapter.h"

namespace torvak::nl80211 {

struct rate {
  uint32_t kbps = 0;
  uint32_t phyType = 0;  // from the MCS kind: 7 HT, 8 VHT, 10 HE, 11 EHT; 0 for legacy or unknown
};

struct station {
  std::optional<int32_t> signal;  // dBm
  std::optional<rate> rx;
  std::optional<rate> tx;
};

// Frequency in MHz of a GET_INTERFACE reply; nothing when the interface is not on a channel.
std::optional<uint32_t> interfaceFrequency(std::span<const uint8_t> attrs);
// The station of a GET_STATION reply; nothing without station information.
std::optional<station> parseStation(std::span<const uint8_t> attrs);
// Channel number of a 2.4, 5 or 6 GHz frequency; 0 for any other.
uint32_t channelOf(uint32_t mhz);
// The reading for the link: a connection only with a station, a channel only with a frequency.
wlanReading readingOf(std::optional<uint32_t> mhz, const std::optional<station>& sta);

}  // namespace torvak::nl80211
