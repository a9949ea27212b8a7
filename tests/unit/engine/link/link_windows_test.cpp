// The Windows halves of link detection: the adapter list read from real IP_ADAPTER_ADDRESSES entries,
// and the WLAN service answered by recorded blocks in the layout wlanapi.dll returns. Then both
// against what Wine itself reports.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "core/texts.h"
#include "engine/link/adapter.h"
#include "engine/link/adapters_windows.h"
#include "engine/link/link.h"
#include "engine/link/wifi_windows.h"

namespace torvak {
namespace {

// Gives the IPv4-mapped form, so IPv4 and IPv6 addresses compare as the one type IpAddr.
IpAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  const uint8_t bytes[4] = {a, b, c, d};
  return ipv4Mapped(bytes);
}

// A hand-built adapter list: entries linked by Next, each with its own unicast and gateway entries
// pointing at socket addresses, as GetAdaptersAddresses lays them out (only the fields read are set).
class RecordedAdapters {
 public:
  // The length is stated apart from the text, so a case can claim a socket address too short for
  // its family. 16 bytes is a full sockaddr_in and 28 a full sockaddr_in6.
  struct Address {
    int family;
    int length;  // iSockaddrLength
    const char* text;
  };
  // The texts are borrowed, not copied: the entries keep these pointers, so the strings must
  // outlive the list. The string literals used below do.
  struct Adapter {
    const wchar_t* friendlyName;
    const wchar_t* description;
    const char* adapterName;
    IF_OPER_STATUS status;
    DWORD ifType;
    ULONG64 rx, tx;
    std::vector<Address> unicast;
    bool gateway;
  };

  // Resizing value-initialises the entries, so a field not set here is zero or null. That is also
  // what ends each unicast chain, since the last entry's Next is left untouched.
  explicit RecordedAdapters(const std::vector<Adapter>& adapters) {
    size_t unicastCount = 0;
    for (const auto& a : adapters) unicastCount += a.unicast.size();
    // Sized up front: the entries point into these vectors.
    entries_.resize(adapters.size());
    unicast_.resize(unicastCount);
    // The unicast addresses come first, then one slot per adapter for its gateway. With 8 unicast
    // addresses and 4 adapters there are 12 slots, and the gateway of adapter 2 sits in slot 8 + 2
    // = 10.
    sockets_.resize(unicastCount + adapters.size());
    gateways_.resize(adapters.size());
    // Runs on across the adapters and is not reset for each one, because they share the flat
    // unicast_ and sockets_ vectors.
    size_t u = 0;
    for (size_t i = 0; i < adapters.size(); ++i) {
      const Adapter& a = adapters[i];
      IP_ADAPTER_ADDRESSES& e = entries_[i];
      e.Length = sizeof e;
      e.Next = i + 1 < adapters.size() ? &entries_[i + 1] : nullptr;
      e.AdapterName = const_cast<char*>(a.adapterName);
      e.FriendlyName = const_cast<wchar_t*>(a.friendlyName);
      e.Description = const_cast<wchar_t*>(a.description);
      e.OperStatus = a.status;
      e.IfType = a.ifType;
      e.ReceiveLinkSpeed = a.rx;
      e.TransmitLinkSpeed = a.tx;
      // Starts as null for each adapter, so its first address hangs on FirstUnicastAddress and the
      // later ones on the entry before them.
      IP_ADAPTER_UNICAST_ADDRESS* previous = nullptr;
      for (const Address& addr : a.unicast) {
        IP_ADAPTER_UNICAST_ADDRESS& entry = unicast_[u];
        entry.Length = sizeof entry;
        entry.Address = socketAddress(sockets_[u], addr);
        if (previous)
          previous->Next = &entry;
        else
          e.FirstUnicastAddress = &entry;
        previous = &entry;
        ++u;
      }
      // An adapter without a gateway keeps a null FirstGatewayAddress and leaves its reserved
      // slots unused.
      if (a.gateway) {
        gateways_[i].Length = sizeof gateways_[i];
        gateways_[i].Address = socketAddress(sockets_[unicastCount + i], {AF_INET, 16, "192.168.1.1"});
        e.FirstGatewayAddress = &gateways_[i];
      }
    }
  }
  const IP_ADAPTER_ADDRESSES* first() const { return entries_.empty() ? nullptr : entries_.data(); }

 private:
  // Writes the address into the given storage and returns a view of it, so the storage must stay
  // where it is for as long as the list is read.
  static SOCKET_ADDRESS socketAddress(SOCKADDR_STORAGE& storage, const Address& addr) {
    // The length stays non-zero beside the null pointer, so a reader that looked at the length
    // alone would follow the null.
    if (addr.text == nullptr) return {nullptr, addr.length};
    if (addr.family == AF_INET) {
      auto& in = reinterpret_cast<sockaddr_in&>(storage);
      in.sin_family = AF_INET;
      inet_pton(AF_INET, addr.text, &in.sin_addr);
    } else if (addr.family == AF_INET6) {
      auto& in6 = reinterpret_cast<sockaddr_in6&>(storage);
      in6.sin6_family = AF_INET6;
      inet_pton(AF_INET6, addr.text, &in6.sin6_addr);
    } else {
      // For another family only the family field is filled in, which is all a reader needs to pass
      // over the entry.
      storage.ss_family = static_cast<ADDRESS_FAMILY>(addr.family);
    }
    return {reinterpret_cast<sockaddr*>(&storage), addr.length};
  }

  // These four vectors must not grow after the constructor: entries_ points into unicast_ and
  // gateways_, and those point into sockets_.
  std::vector<IP_ADAPTER_ADDRESSES> entries_;
  std::vector<IP_ADAPTER_UNICAST_ADDRESS> unicast_;
  std::vector<IP_ADAPTER_GATEWAY_ADDRESS> gateways_;
  std::vector<SOCKADDR_STORAGE> sockets_;
};

constexpr ULONG64 kAllOnes = ~ULONG64{0};

// The first adapter mixes two good addresses with four that must be dropped. The others cover
// loopback, an adapter that is down with unusual speeds, and one with null texts and no addresses.
TEST(WindowsAdapterList, EntriesReadAsTheSystemGivesThem) {
  RecordedAdapters list({
      {L"Připojení k místní síti",
       L"Síťová karta Intel(R) Ethernet – řada ŘČŽ",
       "{4D36E972-E325-11CE-BFC1-08002BE10318}",
       IfOperStatusUp,
       6,
       1000000000,
       100000000,
       {{AF_INET, 16, "10.1.2.3"},
        {AF_INET6, 28, "fe80::1"},
        {AF_INET, 8, "10.9.9.9"},       // too short for an IPv4 socket address
        {AF_INET6, 24, "2001:db8::9"},  // too short for an IPv6 one
        {AF_APPLETALK, 16, "other"},    // neither family
        {AF_INET, 16, nullptr}},        // no socket address at all
       true},
      {L"Loopback Pseudo-Interface 1",
       L"Software Loopback Interface 1",
       "{aaaa}",
       IfOperStatusUp,
       24,
       0,
       0,
       {{AF_INET, 16, "127.0.0.1"}},
       false},
      {L"Wi-Fi",
       L"Bezdrátový adaptér",
       "{B1}",
       IfOperStatusDown,
       71,
       kAllOnes,
       kAllOnes,
       {{AF_INET6, 28, "::ffff:10.4.4.4"}},
       true},
      {nullptr, nullptr, nullptr, IfOperStatusUp, 131, 0, 0, {}, false},
  });

  // All four entries come back, the down and loopback ones included: the reading does not filter,
  // the choice is left to findAdapter.
  const std::vector<adapterEntry> got = readAdapterList(list.first());
  ASSERT_EQ(got.size(), 4u);

  const adapterEntry& eth = got[0];
  EXPECT_TRUE(eth.up);
  EXPECT_EQ(eth.a.name, "Připojení k místní síti");
  EXPECT_EQ(eth.a.desc, "Síťová karta Intel(R) Ethernet – řada ŘČŽ");
  // The GUID text comes out lower-cased, which gives later comparisons one fixed spelling.
  EXPECT_EQ(eth.a.guid, "{4d36e972-e325-11ce-bfc1-08002be10318}");
  EXPECT_EQ(eth.a.ifType, 6u);
  EXPECT_EQ(eth.a.rx, 1000000000u);
  EXPECT_EQ(eth.a.tx, 100000000u);
  // fe80::1 written out byte by byte, so the expected value does not depend on parseIP.
  IpAddr linkLocal{};
  linkLocal[0] = 0xfe;
  linkLocal[1] = 0x80;
  linkLocal[15] = 1;
  // Two of the six addresses remain, in list order. One bad entry does not end the walk: those
  // after it are still visited.
  EXPECT_EQ(eth.addrs, (std::vector<IpAddr>{v4(10, 1, 2, 3), linkLocal}));
  EXPECT_TRUE(eth.hasGateway);

  EXPECT_EQ(got[1].a.ifType, kIfLoopback);
  EXPECT_EQ(got[1].addrs, std::vector<IpAddr>{v4(127, 0, 0, 1)});
  EXPECT_FALSE(got[1].hasGateway);

  EXPECT_FALSE(got[2].up);
  // The all-ones speed passes through unchanged; at this stage it is not turned into zero.
  EXPECT_EQ(got[2].a.rx, kAllOnes);
  EXPECT_EQ(got[2].a.guid, "{b1}");
  // An IPv4-mapped IPv6 address is the IPv4 address.
  EXPECT_EQ(got[2].addrs, std::vector<IpAddr>{v4(10, 4, 4, 4)});

  // Missing texts read as empty ones.
  EXPECT_EQ(got[3].a.name, "");
  EXPECT_EQ(got[3].a.desc, "");
  EXPECT_EQ(got[3].a.guid, "");
  EXPECT_TRUE(got[3].addrs.empty());

  EXPECT_TRUE(readAdapterList(nullptr).empty());
}

// The reading and the choice together: only up, non-loopback entries hold an address; without a holder
// the first such entry with a gateway is taken.
TEST(WindowsAdapterList, ChoiceOverTheReadEntries) {
  // Loopback and the down adapter come first and have gateways too, so they must be passed over by
  // the gateway rule as well as by the address rule. The VPN has no gateway and can be picked only
  // by its address.
  RecordedAdapters list({
      {L"Loopback", L"Loopback", "{L}", IfOperStatusUp, 24, 0, 0, {{AF_INET, 16, "10.0.0.7"}}, true},
      {L"Down", L"Down", "{D}", IfOperStatusDown, 6, 0, 0, {{AF_INET, 16, "10.0.0.8"}}, true},
      {L"VPN", L"WireGuard Tunnel", "{V}", IfOperStatusUp, 6, 0, 0, {{AF_INET6, 28, "fd00::5"}}, false},
      {L"Ethernet", L"Karta", "{E}", IfOperStatusUp, 6, 0, 0, {{AF_INET, 8, "10.0.0.9"}}, true},
  });
  const auto entries = readAdapterList(list.first());
  struct Case {
    const char* localIP;
    const char* chosen;
  } cases[] = {
      {"fd00::5", "VPN"},       {"10.0.0.7", "Ethernet"},  // held by loopback only
      {"10.0.0.8", "Ethernet"},                            // held by an adapter that is down
      {"10.0.0.9", "Ethernet"},  // its socket address is too short, so only the gateway rule picks it
      {"", "Ethernet"},
  };
  for (const auto& c : cases) {
    // For fd00::5 the holder wins although another adapter has a gateway. The other four addresses
    // have no usable holder, so the gateway rule goes past three entries and lands on Ethernet.
    auto a = findAdapter(entries, parseIP(c.localIP));
    ASSERT_TRUE(a) << c.localIP;
    EXPECT_EQ(a->name, c.chosen) << c.localIP;
  }
}

// A stand-in for GetAdaptersAddresses: asks for more room than offered as long as its script says so,
// then writes one adapter entry into the buffer it was given.
struct ScriptedCall {
  // One answer per call, taken in order.
  std::vector<std::pair<ULONG, ULONG>> answers;  // error, size written back
  // The buffer size passed in at each call, which shows whether the size written back was used for
  // the next try.
  std::vector<ULONG> offered;
  // A plain function pointer carries no context, so the running script is reached through this. It
  // must be set before the call is made.
  static inline ScriptedCall* current = nullptr;

  static ULONG WINAPI call(ULONG family, ULONG flags, PVOID reserved, PIP_ADAPTER_ADDRESSES buf,
                           PULONG size) {
    ScriptedCall& s = *current;
    EXPECT_EQ(family, static_cast<ULONG>(AF_UNSPEC));
    EXPECT_EQ(flags, static_cast<ULONG>(GAA_FLAG_INCLUDE_GATEWAYS));
    EXPECT_EQ(reserved, nullptr);
    s.offered.push_back(*size);
    // The size was pushed just above, so the first call reads answer 0. A call beyond the script
    // makes at() throw, which fails the test instead of letting the retries run on.
    auto [err, want] = s.answers.at(s.offered.size() - 1);
    // On an error only the wanted size is written and the buffer stays untouched.
    if (err != 0) {
      *size = want;
      return err;
    }
    // The entry, its address and its texts, all inside the caller's buffer.
    struct Layout {
      IP_ADAPTER_ADDRESSES entry;
      IP_ADAPTER_UNICAST_ADDRESS unicast;
      sockaddr_in address;
      wchar_t name[16];
      char guid[8];
    };
    // Keeps the placement new below inside the caller's memory.
    if (*size < sizeof(Layout)) return ERROR_BUFFER_OVERFLOW;
    // The braces zero the whole layout, so Next and the gateway pointer are null and the list ends
    // after this one entry. Names and address live in the caller's buffer and are valid only as
    // long as it is.
    auto* l = new (buf) Layout{};
    l->entry.Length = sizeof l->entry;
    l->entry.OperStatus = IfOperStatusUp;
    l->entry.IfType = 6;
    std::wcscpy(l->name, L"Síť");
    std::strcpy(l->guid, "{AB}");
    l->entry.FriendlyName = l->name;
    l->entry.Description = l->name;
    l->entry.AdapterName = l->guid;
    l->address.sin_family = AF_INET;
    l->address.sin_addr.s_addr = htonl(0x0a000001);
    l->unicast.Address = {reinterpret_cast<sockaddr*>(&l->address), sizeof l->address};
    l->entry.FirstUnicastAddress = &l->unicast;
    return ERROR_SUCCESS;
  }
};

// The first offer is 16384 bytes and each later one is the size just asked for. After three calls
// that all overflow, the result is an empty list and the last size, 40000, is never offered.
TEST(WindowsAdapterList, CallRepeatedWithTheSizeTheSystemAskedFor) {
  struct Case {
    const char* label;
    std::vector<std::pair<ULONG, ULONG>> answers;
    std::vector<ULONG> offered;
    bool read;
  } cases[] = {
      {"fits at once", {{0, 0}}, {16384}, true},
      {"grew once", {{ERROR_BUFFER_OVERFLOW, 70000}, {0, 0}}, {16384, 70000}, true},
      {"grew on every call",
       {{ERROR_BUFFER_OVERFLOW, 20000}, {ERROR_BUFFER_OVERFLOW, 30000}, {ERROR_BUFFER_OVERFLOW, 40000}},
       {16384, 20000, 30000},
       false},
      {"no adapters", {{ERROR_NO_DATA, 0}}, {16384}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    ScriptedCall script{c.answers, {}};
    ScriptedCall::current = &script;
    const auto entries = adaptersFrom(&ScriptedCall::call);
    EXPECT_EQ(script.offered, c.offered);
    // Asserted rather than expected, because entries[0] is read next.
    ASSERT_EQ(entries.size(), c.read ? 1u : 0u);
    if (c.read) {
      EXPECT_EQ(entries[0].a.name, "Síť");
      EXPECT_EQ(entries[0].a.guid, "{ab}");
      EXPECT_EQ(entries[0].addrs, std::vector<IpAddr>{v4(10, 0, 0, 1)});
    }
  }
  // The scripts were locals of the loop, so the pointer would otherwise be left dangling.
  ScriptedCall::current = nullptr;
}

// Wine lists the machine's own interfaces, loopback among them; whatever it lists is read, and the
// loopback entry is never chosen.
TEST(WindowsAdapterList, WhatTheSystemReports) {
  const auto entries = systemAdapters();
  ASSERT_FALSE(entries.empty());
  bool loopback = false;
  for (const auto& e : entries) loopback = loopback || e.a.ifType == kIfLoopback;
  EXPECT_TRUE(loopback);
  for (const char* ip : {"127.0.0.1", "::1", ""}) {
    // Finding no adapter is accepted, since the result depends on the machine; the rule is only
    // that a chosen one is not loopback.
    if (auto a = findAdapter(entries, parseIP(ip))) {
      EXPECT_NE(a->ifType, kIfLoopback) << ip;
    }
    if (auto link = DetectLink(ip)) {
      EXPECT_FALSE(link->Type.empty()) << ip;
    }
  }
}

// The client handle the recorded service hands out.
const HANDLE kHandle = reinterpret_cast<HANDLE>(0x5a5a);

// Recorded answers of the WLAN service. The functions are plain pointers, so they reach the one
// service of the running test through a static pointer.
class FakeWlan {
 public:
  struct Interface {
    GUID guid;
  };
  // An error other than 0 wins over the data, which is then not handed out.
  struct Answer {
    DWORD error = 0;
    std::vector<unsigned char> data;
  };

  // Registers this object for the static functions, so only one FakeWlan may exist at a time.
  FakeWlan() { current = this; }
  ~FakeWlan() {
    // Blocks the code under test did not free are released here, so a missing free shows up in the
    // counts without leaking in the test itself. Blocks with a count above 0 have already gone to
    // std::free.
    for (auto& [p, frees] : blocks) {
      if (frees == 0) std::free(p);
    }
    current = nullptr;
  }
  // A copy would hold the same block pointers and free them a second time in its destructor.
  FakeWlan(const FakeWlan&) = delete;
  FakeWlan& operator=(const FakeWlan&) = delete;

  // Fills all five functions; a test that needs one missing clears it in its own copy.
  static WlanApi api() {
    WlanApi w;
    w.open = &open;
    w.enumInterfaces = &enumInterfaces;
    w.query = &query;
    w.freeMemory = &freeMemory;
    w.close = &close;
    return w;
  }

  // What the service answers.
  DWORD openError = 0;
  DWORD enumError = 0;
  bool nullList = false;
  std::vector<GUID> interfaces;
  std::map<uint32_t, Answer> answers;  // by opcode; a missing one fails with ERROR_NOT_FOUND

  // What the code did.
  DWORD clientVersion = 0;
  int opens = 0;
  int closes = 0;
  bool closedBeforeFree = false;
  std::vector<GUID> queried;
  std::vector<uint32_t> opcodes;
  std::map<void*, int> blocks;  // every block handed out, with how often it was freed

  static inline FakeWlan* current = nullptr;

 private:
  // calloc clears the block, so list fields that are not set read as zero. The count is set to 0
  // even for a known address, because calloc may hand out again one that was freed.
  void* allocate(size_t n, const void* from) {
    void* p = std::calloc(1, n);
    if (from) std::memcpy(p, from, n);
    blocks[p] = 0;
    return p;
  }

  static DWORD WINAPI open(DWORD version, PVOID reserved, PDWORD negotiated, PHANDLE handle) {
    FakeWlan& f = *current;
    EXPECT_EQ(reserved, nullptr);
    // Noted before the error is returned, so a clientVersion of 0 proves that open was not called
    // at all.
    f.clientVersion = version;
    if (f.openError) return f.openError;
    ++f.opens;
    *negotiated = 2;
    *handle = kHandle;
    return 0;
  }
  // The error and the null list both return before anything is allocated, so those cases must
  // leave blocks empty.
  static DWORD WINAPI enumInterfaces(HANDLE h, PVOID, PWLAN_INTERFACE_INFO_LIST* out) {
    FakeWlan& f = *current;
    EXPECT_EQ(h, kHandle);
    if (f.enumError) return f.enumError;
    if (f.nullList) {
      *out = nullptr;
      return 0;
    }
    // The struct already declares one entry, so its sizeof would count one too many. Two
    // interfaces take 8 + 2 × 532 = 1072 bytes, and none take just the 8 of the header.
    const size_t size =
        offsetof(WLAN_INTERFACE_INFO_LIST, InterfaceInfo) + f.interfaces.size() * sizeof(WLAN_INTERFACE_INFO);
    auto* list = static_cast<WLAN_INTERFACE_INFO_LIST*>(f.allocate(size, nullptr));
    list->dwNumberOfItems = static_cast<DWORD>(f.interfaces.size());
    for (size_t i = 0; i < f.interfaces.size(); ++i) {
      list->InterfaceInfo[i].InterfaceGuid = f.interfaces[i];
      list->InterfaceInfo[i].isState = wlan_interface_state_connected;
      std::wcscpy(list->InterfaceInfo[i].strInterfaceDescription, L"Bezdrátový adaptér");
    }
    *out = list;
    return 0;
  }
  static DWORD WINAPI query(HANDLE h, const GUID* id, WLAN_INTF_OPCODE opcode, PVOID reserved, PDWORD size,
                            PVOID* data, PWLAN_OPCODE_VALUE_TYPE) {
    FakeWlan& f = *current;
    EXPECT_EQ(h, kHandle);
    EXPECT_EQ(reserved, nullptr);
    // Recorded before the answer is looked up, so a query that fails is counted like one that
    // succeeds.
    f.queried.push_back(*id);
    f.opcodes.push_back(static_cast<uint32_t>(opcode));
    auto it = f.answers.find(static_cast<uint32_t>(opcode));
    if (it == f.answers.end()) return ERROR_NOT_FOUND;
    if (it->second.error) return it->second.error;
    *size = static_cast<DWORD>(it->second.data.size());
    *data = f.allocate(it->second.data.size(), it->second.data.data());
    return 0;
  }
  // A pointer that was not handed out fails the test, and that includes null.
  static VOID WINAPI freeMemory(PVOID p) {
    FakeWlan& f = *current;
    auto it = f.blocks.find(p);
    if (it == f.blocks.end()) {
      ADD_FAILURE() << "freed a block the service never gave";
      return;
    }
    // Only the first free reaches the heap. A second one just raises the count to 2, so the test
    // reports it instead of corrupting memory.
    if (it->second++ == 0) std::free(p);
    // Memory has to be given back while the handle is still open; a free after close is remembered
    // here.
    if (f.closes > 0) f.closedBeforeFree = true;
  }
  static DWORD WINAPI close(HANDLE h, PVOID reserved) {
    FakeWlan& f = *current;
    EXPECT_EQ(h, kHandle);
    EXPECT_EQ(reserved, nullptr);
    ++f.closes;
    return 0;
  }
};

// Copies the raw memory of the value, so T must be trivially copyable, as the structs and integers
// passed here are.
template <class T>
std::vector<unsigned char> bytesOf(const T& value) {
  std::vector<unsigned char> out(sizeof value);
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// Rates are in kilobits per second: 866700 is expected to become 866.7 Mb/s. A rate or quality of
// 0 stands for a value the service did not give.
FakeWlan::Answer connection(ULONG phy, ULONG quality, ULONG rxKbps, ULONG txKbps) {
  WLAN_CONNECTION_ATTRIBUTES c{};
  c.isState = wlan_interface_state_connected;
  c.wlanAssociationAttributes.dot11PhyType = static_cast<DOT11_PHY_TYPE>(phy);
  c.wlanAssociationAttributes.wlanSignalQuality = quality;
  c.wlanAssociationAttributes.ulRxRate = rxKbps;
  c.wlanAssociationAttributes.ulTxRate = txKbps;
  return {0, bytesOf(c)};
}
FakeWlan::Answer channel(ULONG n) {
  return {0, bytesOf(n)};
}
// The level is signed, so -55 dBm keeps its sign through the copied bytes.
FakeWlan::Answer rssi(LONG dbm) {
  return {0, bytesOf(dbm)};
}
FakeWlan::Answer failing(DWORD error) {
  return {error, {}};
}

constexpr uint32_t kOpConnection = 7, kOpChannel = 8, kOpRssi = 0x10000102;
const GUID kFirst = {0x0a1b2c3d, 0x4e5f, 0x0607, {0x80, 0x91, 0xa2, 0xb3, 0xc4, 0xd5, 0xe6, 0xf7}};
// The text form splits the last eight bytes after the second: ef 01 ends the fourth group and the
// other six make up the fifth.
const GUID kSecond = {0xdeadbeef, 0x0001, 0xabcd, {0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd}};
// kSecond as the adapter list names it: lower-cased.
const std::string kSecondText = "{deadbeef-0001-abcd-ef01-23456789abcd}";

TEST(WindowsWlan, BlocksOfTheServiceLaidOutAsWindowsHasThem) {
  // The list's entries follow each other 532 bytes apart, after the count and the index.
  EXPECT_EQ(sizeof(WLAN_INTERFACE_INFO), 532u);
  // The two leading DWORDs take 4 bytes each, so the first entry starts right behind them at 8.
  EXPECT_EQ(offsetof(WLAN_INTERFACE_INFO_LIST, InterfaceInfo), 8u);
}

// The defaults describe a link that was not touched, so a case that expects no reading can give an
// empty Want.
struct Want {
  std::string standard;
  double rx = 100, tx = 100;  // the adapter's own speeds stay unless a rate replaces them
  int64_t channel = 0, signal = 0;
  std::string unit, band, note;
  int queries = 0;  // 0: no interface was read
};

TEST(WindowsWlan, AnswersOfTheServiceWrittenIntoTheLink) {
  const std::string locationNote = texts::kWifiNeedsLocation;
  struct Case {
    const char* label;
    std::vector<GUID> interfaces;
    std::string guid;
    std::map<uint32_t, FakeWlan::Answer> answers;
    Want want;
    GUID read = kSecond;
  };
  // The band depends on more than the channel: 181 gives 6 GHz with Wi-Fi 7 but no band with Wi-Fi
  // 5, and 200 without a standard gives none either. An opcode left out of the answers fails with
  // ERROR_NOT_FOUND.
  const Case cases[] = {
      {"guid matched in any letter case, rssi replaces quality",
       {kFirst, kSecond},
       kSecondText,
       {{kOpConnection, connection(10, 80, 866700, 0)}, {kOpChannel, channel(36)}, {kOpRssi, rssi(-55)}},
       {"Wi-Fi 6", 866.7, 100, 36, -55, "dBm", "5 GHz", "", 3}},
      {"upper-case guid text",
       {kFirst, kSecond},
       "{DEADBEEF-0001-ABCD-EF01-23456789ABCD}",
       {{kOpConnection, connection(11, 0, 0, 0)}, {kOpChannel, channel(181)}},
       {"Wi-Fi 7", 100, 100, 181, 0, "", "6 GHz", "", 3}},
      {"rssi failing keeps the quality",
       {kSecond},
       kSecondText,
       {{kOpConnection, connection(8, 80, 0, 1300000)}, {kOpChannel, channel(181)}, {kOpRssi, failing(87)}},
       {"Wi-Fi 5", 100, 1300, 181, 80, "%", "", "", 3}},
      {"rssi of 0 keeps the quality",
       {kSecond},
       kSecondText,
       {{kOpConnection, connection(7, 64, 0, 0)}, {kOpChannel, channel(6)}, {kOpRssi, rssi(0)}},
       {"Wi-Fi 4", 100, 100, 6, 64, "%", "2,4 GHz", "", 3}},
      {"one interface, no match: that one",
       {kFirst},
       kSecondText,
       {{kOpConnection, connection(9, 0, 0, 0)}, {kOpChannel, channel(200)}},
       {"", 100, 100, 200, 0, "", "", "", 3},
       kFirst},
      {"access denied: the note, and the channel and the rssi still read",
       {kSecond},
       kSecondText,
       {{kOpConnection, failing(5)}, {kOpChannel, channel(44)}, {kOpRssi, rssi(-70)}},
       {"", 100, 100, 44, -70, "dBm", "5 GHz", locationNote, 3}},
      {"another connection error: nothing but the channel",
       {kSecond},
       kSecondText,
       {{kOpConnection, failing(ERROR_INVALID_STATE)}, {kOpChannel, channel(1)}},
       {"", 100, 100, 1, 0, "", "2,4 GHz", "", 3}},
      {"every query failing: an empty band", {kSecond}, kSecondText, {}, {"", 100, 100, 0, 0, "", "", "", 3}},
      {"two interfaces, no match: nothing read",
       {kFirst, kSecond},
       "{ffffffff-2222-3333-4444-555555555555}",
       {{kOpConnection, connection(10, 80, 1, 1)}},
       {}},
      {"no interfaces", {}, kSecondText, {{kOpConnection, connection(10, 80, 1, 1)}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeWlan fake;
    fake.interfaces = c.interfaces;
    fake.answers = c.answers;
    LinkInfo link;
    link.Type = "wifi";
    // A non-zero start shows which direction was replaced: with 866700 received and 0 sent, the
    // link must end at 866.7 and 100.
    link.RxMbps = link.TxMbps = 100;
    wlanDetailsWith(FakeWlan::api(), c.guid, link);

    EXPECT_EQ(link.Standard, c.want.standard);
    EXPECT_DOUBLE_EQ(link.RxMbps, c.want.rx);
    EXPECT_DOUBLE_EQ(link.TxMbps, c.want.tx);
    EXPECT_EQ(link.Channel, c.want.channel);
    EXPECT_EQ(link.Signal, c.want.signal);
    EXPECT_EQ(link.SignalUnit, c.want.unit);
    EXPECT_EQ(link.Band, c.want.band);
    EXPECT_EQ(link.Note, c.want.note);

    EXPECT_EQ(fake.clientVersion, 2u);
    // A connection query that fails must not stop the other two, so the count is 3 whenever an
    // interface was chosen and 0 otherwise.
    ASSERT_EQ(fake.opcodes.size(), static_cast<size_t>(c.want.queries));
    if (c.want.queries == 3) {
      EXPECT_EQ(fake.opcodes, (std::vector<uint32_t>{kOpConnection, kOpChannel, kOpRssi}));
    }
    // All queries must go to the one chosen interface.
    for (const GUID& g : fake.queried) EXPECT_TRUE(IsEqualGUID(g, c.read));
    // Covers the interface list as well as the answers, so the list must be freed even when no
    // interface matched.
    for (const auto& [p, frees] : fake.blocks) EXPECT_EQ(frees, 1) << "a block of the service";
    EXPECT_EQ(fake.closes, 1);
    EXPECT_FALSE(fake.closedBeforeFree);
  }
}

// The interface and the answers are valid, so any read that went ahead by mistake would change the
// link: 1000 kb/s would turn the 100 into 1. A handle that was opened must still be closed, one
// that was refused must not.
TEST(WindowsWlan, FailuresOfTheServiceLeaveTheLinkAsItWas) {
  struct Case {
    const char* label;
    DWORD openError, enumError;
    bool nullList;
    int closes;
  } cases[] = {
      {"no handle", ERROR_SERVICE_NOT_ACTIVE, 0, false, 0},
      {"no list", 0, ERROR_ACCESS_DENIED, false, 1},
      {"a null list", 0, 0, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeWlan fake;
    fake.openError = c.openError;
    fake.enumError = c.enumError;
    fake.nullList = c.nullList;
    fake.interfaces = {kSecond};
    fake.answers = {{kOpConnection, connection(10, 80, 1000, 1000)}, {kOpChannel, channel(36)}};
    LinkInfo link;
    link.RxMbps = 100;
    wlanDetailsWith(FakeWlan::api(), kSecondText, link);
    EXPECT_TRUE(fake.opcodes.empty());
    EXPECT_EQ(link.RxMbps, 100);
    EXPECT_EQ(link.Band, "");
    EXPECT_EQ(fake.closes, c.closes);
    // Neither the failed calls nor the null list hand out a block, so there is nothing to free.
    EXPECT_TRUE(fake.blocks.empty());
  }

  // Any one function missing: the service is not even opened.
  using Slot = std::function<void(WlanApi&)>;
  // Each entry clears one pointer in a fresh copy of the full table, so the other four are present
  // and the missing one alone must stop the work.
  const Slot missing[] = {
      [](WlanApi& w) { w.open = nullptr; },  [](WlanApi& w) { w.enumInterfaces = nullptr; },
      [](WlanApi& w) { w.query = nullptr; }, [](WlanApi& w) { w.freeMemory = nullptr; },
      [](WlanApi& w) { w.close = nullptr; },
  };
  for (const auto& drop : missing) {
    FakeWlan fake;
    fake.interfaces = {kSecond};
    fake.answers = {{kOpConnection, connection(10, 80, 1000, 1000)}};
    WlanApi w = FakeWlan::api();
    drop(w);
    LinkInfo link;
    wlanDetailsWith(w, kSecondText, link);
    // Still 0, so open was not reached even in the four cases where it was available.
    EXPECT_EQ(fake.clientVersion, 0u);
    EXPECT_EQ(link.Standard, "");
  }
}

// Wine's wlanapi.dll loads and lists no interfaces: the link keeps what the adapter gave.
TEST(WindowsWlan, TheSystemServiceWithoutInterfaces) {
  EXPECT_TRUE(systemWlanApi().complete()) << "wlanapi.dll or one of its five functions was not found";
  LinkInfo link;
  link.Type = "wifi";
  link.RxMbps = 54;
  link.TxMbps = 54;
  // Goes through the system's own service rather than a fake, and the GUID matches no interface
  // there. The speed of 54 set above must therefore survive.
  wlanDetails(kSecondText, link);
  EXPECT_EQ(link.RxMbps, 54);
  EXPECT_EQ(link.TxMbps, 54);
  EXPECT_EQ(link.Standard, "");
  EXPECT_EQ(link.Band, "");
  EXPECT_EQ(link.Channel, 0);
  EXPECT_EQ(link.Note, "");
}

}  // namespace
}  // namespace torvak
