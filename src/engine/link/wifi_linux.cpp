// Wi-Fi details on Linux from nl80211 over generic netlink (libnl-genl): the interface's frequency and
// the associated access point's station entry (signal, receive and transmit rates with their MCS kind).
#include "engine/link/wifi_linux.h"

#include <linux/genetlink.h>
#include <linux/netlink.h>
#include <linux/nl80211.h>
#include <net/if.h>
#include <netlink/genl/ctrl.h>
#include <netlink/genl/genl.h>
#include <netlink/msg.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace torvak {

namespace nl80211 {

namespace {

// Calls f(type, payload) for each well-formed attribute; stops at the first malformed one.
template <class F>
void forEachAttr(std::span<const uint8_t> b, F f) {
  size_t off = 0;
  // off never passes b.size(), so this unsigned subtraction cannot wrap around.
  while (b.size() - off >= NLA_HDRLEN) {
    uint16_t len = 0;
    uint16_t type = 0;
    std::memcpy(&len, b.data() + off, 2);
    std::memcpy(&type, b.data() + off + 2, 2);
    // The length counts its own 4-byte header. A shorter value would make the payload size wrap
    // below, and a zero would keep the loop in place forever.
    if (len < NLA_HDRLEN || len > b.size() - off) return;
    f(static_cast<uint16_t>(type & NLA_TYPE_MASK), b.subspan(off + NLA_HDRLEN, len - NLA_HDRLEN));
    // Attributes start on 4-byte boundaries: a length of 5 advances by 8. The last one may come
    // without its padding, so the step is cut to the bytes that remain.
    off += std::min<size_t>(NLA_ALIGN(len), b.size() - off);
  }
}

// Reads the first sizeof(T) bytes in host order and ignores the rest; a shorter payload gives
// nothing. The copy avoids relying on the payload's alignment.
template <class T>
std::optional<T> value(std::span<const uint8_t> p) {
  if (p.size() < sizeof(T)) return std::nullopt;
  T v;
  std::memcpy(&v, p.data(), sizeof v);
  return v;
}

// The two bitrate forms are kept apart until the end and the MCS kinds go through max, so the
// order of the attributes does not matter. For example, a 32-bit value of 8667 becomes 866700
// kbit/s.
std::optional<rate> parseRate(std::span<const uint8_t> attrs) {
  rate r;
  bool any = false;
  uint32_t bitrate16 = 0;
  forEachAttr(attrs, [&](uint16_t type, std::span<const uint8_t> p) {
    switch (type) {
      case NL80211_RATE_INFO_BITRATE32:
        if (auto v = value<uint32_t>(p)) r.kbps = *v * 100, any = true;  // 100 kbit/s units
        break;
      case NL80211_RATE_INFO_BITRATE:
        if (auto v = value<uint16_t>(p)) bitrate16 = *v * 100u, any = true;
        break;
      // The newest MCS kind present names the generation.
      case NL80211_RATE_INFO_MCS:
        r.phyType = std::max<uint32_t>(r.phyType, 7);
        break;
      case NL80211_RATE_INFO_VHT_MCS:
        r.phyType = std::max<uint32_t>(r.phyType, 8);
        break;
      case NL80211_RATE_INFO_HE_MCS:
        r.phyType = std::max<uint32_t>(r.phyType, 10);
        break;
      case NL80211_RATE_INFO_EHT_MCS:
        r.phyType = std::max<uint32_t>(r.phyType, 11);
        break;
      default:
        break;
    }
  });
  if (r.kbps == 0) r.kbps = bitrate16;  // older kernels, or rates that fit in 16 bits
  // An MCS kind without a bitrate still counts as a rate, with kbps left at 0.
  if (!any && r.phyType == 0) return std::nullopt;
  return r;
}

}  // namespace

std::optional<uint32_t> interfaceFrequency(std::span<const uint8_t> attrs) {
  std::optional<uint32_t> mhz;
  forEachAttr(attrs, [&](uint16_t type, std::span<const uint8_t> p) {
    if (type == NL80211_ATTR_WIPHY_FREQ) mhz = value<uint32_t>(p);
  });
  return mhz;
}

// The station data is one nested attribute holding further ones, with the rates nested once more.
// An empty station attribute still yields a station, just with no fields set.
std::optional<station> parseStation(std::span<const uint8_t> attrs) {
  std::optional<station> sta;
  forEachAttr(attrs, [&](uint16_t type, std::span<const uint8_t> info) {
    if (type != NL80211_ATTR_STA_INFO) return;
    station s;
    std::optional<int32_t> average;
    forEachAttr(info, [&](uint16_t t, std::span<const uint8_t> p) {
      switch (t) {
        case NL80211_STA_INFO_SIGNAL:
          // The byte is signed: 0xC4 has to be read as -60, not 196.
          if (auto v = value<int8_t>(p)) s.signal = *v;
          break;
        case NL80211_STA_INFO_SIGNAL_AVG:
          if (auto v = value<int8_t>(p)) average = *v;
          break;
        case NL80211_STA_INFO_RX_BITRATE:
          s.rx = parseRate(p);
          break;
        case NL80211_STA_INFO_TX_BITRATE:
          s.tx = parseRate(p);
          break;
        default:
          break;
      }
    });
    // The average only stands in for a missing current signal. This waits until all attributes are
    // read, since either may come first.
    if (!s.signal) s.signal = average;
    sta = s;
  });
  return sta;
}

// Channel numbers count 5 MHz steps from a base for each band: 2437 gives (2437 - 2407) / 5 = 6,
// 5180 gives 36 and 5955 gives 1. 2484 and 5935 do not fit their band's formula and are handled
// separately.
uint32_t channelOf(uint32_t mhz) {
  if (mhz == 2484) return 14;
  if (mhz >= 2412 && mhz <= 2472) return (mhz - 2407) / 5;
  if (mhz >= 4910 && mhz <= 4980) return (mhz - 4000) / 5;
  if (mhz >= 5150 && mhz <= 5895) return (mhz - 5000) / 5;
  if (mhz == 5935) return 2;
  if (mhz >= 5955 && mhz <= 7115) return (mhz - 5950) / 5;
  return 0;
}

wlanReading readingOf(std::optional<uint32_t> mhz, const std::optional<station>& sta) {
  wlanReading r;
  // Channel and frequency are set together or not at all, so a frequency outside the known bands
  // leaves both unset.
  if (mhz && channelOf(*mhz) > 0) {
    r.channel = channelOf(*mhz);
    r.frequencyMHz = mhz;
  }
  if (!sta) return r;
  wlanConnection c;
  c.rxKbps = sta->rx ? sta->rx->kbps : 0;
  c.txKbps = sta->tx ? sta->tx->kbps : 0;
  // The two directions can use different kinds: a legacy receive rate (0) beside a VHT transmit
  // rate (8) gives 8.
  c.phyType = std::max(sta->rx ? sta->rx->phyType : 0, sta->tx ? sta->tx->phyType : 0);
  // Without any rate there is nothing to judge, and zero rates would otherwise pass for 802.11b.
  // On 2.4 GHz, 11000 kbit/s gives 5 and 54000 gives 6; on 6 GHz the type stays 0.
  if (c.phyType == 0 && mhz && (sta->rx || sta->tx)) {
    // Legacy rates: 802.11a on 5 GHz; on 2.4 GHz 802.11b tops out at 11 Mb/s.
    if (*mhz >= 4900 && *mhz < 5900)
      c.phyType = 4;
    else if (*mhz >= 2400 && *mhz < 2500)
      c.phyType = std::max(c.rxKbps, c.txKbps) <= 11000 ? 5 : 6;
  }
  r.connection = c;
  r.rssi = sta->signal;
  return r;
}

}  // namespace nl80211

namespace {

struct sockFree {
  void operator()(nl_sock* s) const { nl_socket_free(s); }
};
struct cbFree {
  void operator()(nl_cb* c) const { nl_cb_put(c); }
};
struct msgFree {
  void operator()(nl_msg* m) const { nlmsg_free(m); }
};

// Sends one nl80211 command for ifindex and collects the attribute bytes of each reply. False when the
// kernel answers with an error (not a wireless interface, say) or nothing arrives in time.
bool query(nl_sock* sock, int family, uint8_t cmd, int flags, unsigned ifindex,
           std::vector<std::vector<uint8_t>>& replies) {
  std::unique_ptr<nl_msg, msgFree> msg(nlmsg_alloc());
  if (!msg || !genlmsg_put(msg.get(), NL_AUTO_PORT, NL_AUTO_SEQ, family, 0, flags, cmd, 0) ||
      nla_put_u32(msg.get(), NL80211_ATTR_IFINDEX, ifindex) < 0)
    return false;
  // The callbacks hold pointers to status and replies, so they go into a set of their own that
  // lives only for this query, not into the socket's.
  std::unique_ptr<nl_cb, cbFree> cb(nl_cb_alloc(NL_CB_DEFAULT));
  if (!cb) return false;
  int status = 1;  // 1 while waiting, 0 when done, negative on error
  nl_cb_set(
      cb.get(), NL_CB_VALID, NL_CB_CUSTOM,
      [](nl_msg* m, void* arg) {
        nlmsghdr* nh = nlmsg_hdr(m);
        // nl80211 has no user header after the generic one, hence the header length 0 here, in
        // genlmsg_put and in both attribute calls.
        if (genlmsg_valid_hdr(nh, 0)) {
          auto* gh = static_cast<genlmsghdr*>(nlmsg_data(nh));
          auto* data = reinterpret_cast<const uint8_t*>(genlmsg_attrdata(gh, 0));
          int len = genlmsg_attrlen(gh, 0);
          // The bytes are copied because the message belongs to libnl and does not outlive the
          // receive.
          if (len >= 0) static_cast<std::vector<std::vector<uint8_t>>*>(arg)->emplace_back(data, data + len);
        }
        return static_cast<int>(NL_SKIP);
      },
      &replies);
  // A dump ends with FINISH and a plain request with the ACK that nl_send_auto asks for. A data
  // reply alone does not end the wait, so the closing message is not left in the socket for the
  // next query.
  auto done = [](nl_msg*, void* arg) {
    *static_cast<int*>(arg) = 0;
    return static_cast<int>(NL_STOP);
  };
  nl_cb_set(cb.get(), NL_CB_FINISH, NL_CB_CUSTOM, done, &status);
  nl_cb_set(cb.get(), NL_CB_ACK, NL_CB_CUSTOM, done, &status);
  nl_cb_err(
      cb.get(), NL_CB_CUSTOM,
      [](sockaddr_nl*, nlmsgerr* err, void* arg) {
        *static_cast<int*>(arg) = err->error < 0 ? err->error : -1;
        return static_cast<int>(NL_STOP);
      },
      &status);
  if (nl_send_auto(sock, msg.get()) < 0) return false;
  // One call may return before the closing message has come, so receiving repeats until a callback
  // changes status. A receive timeout ends it through the negative return.
  while (status > 0)
    if (nl_recvmsgs(sock, cb.get()) < 0) return false;
  return status == 0;
}

}  // namespace

// On Linux guid is the interface name, which is why it can be looked up as one. Each early return
// leaves link untouched.
void wlanDetails(const std::string& guid, LinkInfo& link) {
  unsigned ifindex = if_nametoindex(guid.c_str());
  if (ifindex == 0) return;
  std::unique_ptr<nl_sock, sockFree> sock(nl_socket_alloc());
  if (!sock || genl_connect(sock.get()) < 0) return;
  // A kernel that never answers must not hold up the test.
  timeval limit{1, 0};
  // The descriptor exists only after genl_connect, and the limit has to be in place before the
  // family lookup, which waits for a reply too. It bounds each receive, not the whole exchange.
  setsockopt(nl_socket_get_fd(sock.get()), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // The kernel assigns the family number at run time, so it is looked up by name.
  int family = genl_ctrl_resolve(sock.get(), "nl80211");
  if (family < 0) return;

  std::vector<std::vector<uint8_t>> iface;
  if (!query(sock.get(), family, NL80211_CMD_GET_INTERFACE, 0, ifindex, iface) || iface.empty()) return;
  std::optional<uint32_t> mhz = nl80211::interfaceFrequency(iface.front());

  // A client interface lists one station: the access point it is associated with.
  std::vector<std::vector<uint8_t>> stations;
  std::optional<nl80211::station> sta;
  // No station address is given, so the request must be a dump. If it fails, sta stays empty and
  // the channel is still applied below.
  if (query(sock.get(), family, NL80211_CMD_GET_STATION, NLM_F_DUMP, ifindex, stations))
    for (const auto& s : stations)
      if ((sta = nl80211::parseStation(s))) break;

  applyWlan(nl80211::readingOf(mhz, sta), link);
}

}  // namespace torvak
