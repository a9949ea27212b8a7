// Wi-Fi details on Windows from the WLAN service. wlanapi.dll is loaded from the system directory on first
// use; a missing library or function leaves every link as it is.
#include "engine/link/wifi_windows.h"

#include "engine/link/adapter.h"

namespace torvak {

namespace {

template <class F>
void lookUp(HMODULE m, const char* name, F& fn) {
  // Through void(*)(): a plain cast between unrelated function types draws a warning.
  fn = reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(m, name)));
}

}  // namespace

const WlanApi& systemWlanApi() {
  static const WlanApi a = [] {
    WlanApi w;
    HMODULE m = LoadLibraryExW(L"wlanapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (m == nullptr) return w;
    lookUp(m, "WlanOpenHandle", w.open);
    lookUp(m, "WlanEnumInterfaces", w.enumInterfaces);
    lookUp(m, "WlanQueryInterface", w.query);
    lookUp(m, "WlanFreeMemory", w.freeMemory);
    lookUp(m, "WlanCloseHandle", w.close);
    return w;
  }();
  return a;
}

namespace {

// The service's data for one opcode and 0, or null and the error. The caller frees the data.
std::pair<void*, DWORD> wlanQuery(const WlanApi& w, HANDLE h, const GUID* id, uint32_t opcode) {
  DWORD size = 0;
  PVOID data = nullptr;
  WLAN_OPCODE_VALUE_TYPE kind{};
  DWORD err = w.query(h, id, static_cast<WLAN_INTF_OPCODE>(opcode), nullptr, &size, &data, &kind);
  if (err != 0) return {nullptr, err};
  if (data == nullptr) return {nullptr, ERROR_INVALID_DATA};
  return {data, 0};
}

constexpr uint32_t kCurrentConnection = 7;
constexpr uint32_t kChannelNumber = 8;
constexpr uint32_t kRSSI = 0x10000102;

}  // namespace

void wlanDetailsWith(const WlanApi& w, const std::string& guid, LinkInfo& link) {
  if (!w.complete()) return;
  DWORD version = 0;
  HANDLE h = nullptr;
  if (w.open(2, nullptr, &version, &h) != 0) return;
  std::unique_ptr<void, std::function<void(void*)>> handle(h, [&](void* p) { w.close(p, nullptr); });
  PWLAN_INTERFACE_INFO_LIST list = nullptr;
  if (w.enumInterfaces(h, nullptr, &list) != 0 || list == nullptr) return;
  std::unique_ptr<void, std::function<void(void*)>> listMemory(list, [&](void* p) { w.freeMemory(p); });

  std::vector<std::string> guids;
  for (DWORD i = 0; i < list->dwNumberOfItems; ++i) {
    const GUID& g = list->InterfaceInfo[i].InterfaceGuid;
    guids.push_back(guidText(
        g.Data1, g.Data2, g.Data3,
        {g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]}));
  }
  int index = pickInterface(guids, guid);
  if (index < 0) return;
  const GUID* id = &list->InterfaceInfo[index].InterfaceGuid;

  wlanReading r;
  if (auto [data, err] = wlanQuery(w, h, id, kCurrentConnection); data) {
    const auto& assoc = static_cast<const WLAN_CONNECTION_ATTRIBUTES*>(data)->wlanAssociationAttributes;
    r.connection = wlanConnection{static_cast<uint32_t>(assoc.dot11PhyType), assoc.wlanSignalQuality,
                                  assoc.ulRxRate, assoc.ulTxRate};
    w.freeMemory(data);
  } else {
    r.connectionError = err;
  }
  if (auto [data, err] = wlanQuery(w, h, id, kChannelNumber); data) {
    r.channel = *static_cast<const ULONG*>(data);
    w.freeMemory(data);
  }
  if (auto [data, err] = wlanQuery(w, h, id, kRSSI); data) {
    r.rssi = *static_cast<const LONG*>(data);
    w.freeMemory(data);
  }
  applyWlan(r, link);
}

void wlanDetails(const std::string& guid, LinkInfo& link) {
  wlanDetailsWith(systemWlanApi(), guid, link);
}

}  // namespace torvak
