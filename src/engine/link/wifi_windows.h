// The WLAN service's five functions as one table, so that a test can answer in the service's place.
#pragma once

#include <windows.h>
// windows.h before wlanapi.h
#include <wlanapi.h>

#include <string>

#include "engine/records.h"

namespace torvak {

struct WlanApi {
  DWORD(WINAPI* open)(DWORD, PVOID, PDWORD, PHANDLE) = nullptr;
  DWORD(WINAPI* enumInterfaces)(HANDLE, PVOID, PWLAN_INTERFACE_INFO_LIST*) = nullptr;
  DWORD(WINAPI* query)
  (HANDLE, const GUID*, WLAN_INTF_OPCODE, PVOID, PDWORD, PVOID*, PWLAN_OPCODE_VALUE_TYPE) = nullptr;
  VOID(WINAPI* freeMemory)(PVOID) = nullptr;
  DWORD(WINAPI* close)(HANDLE, PVOID) = nullptr;
  // All five are there.
  bool complete() const { return open && enumInterfaces && query && freeMemory && close; }
};

// wlanapi.dll's functions, loaded from the system directory on first use; missing ones stay null.
const WlanApi& systemWlanApi();

// wlanDetails through the given functions; an incomplete table leaves the link as it is.
void wlanDetailsWith(const WlanApi& w, const std::string& guid, LinkInfo& link);

}  // namespace torvak
