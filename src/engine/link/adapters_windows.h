// The reading of the system's adapter list on Windows, apart from the call that fills it, so that a
// list built by hand goes through the same code.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2 before windows.h
#include <windows.h>
// windows.h before iphlpapi.h
#include <iphlpapi.h>

#include <vector>

#include "engine/link/adapter.h"

namespace torvak {

// Every entry of the linked list from first, in its order, loopback and down adapters included: the
// choice among them is findAdapter's.
std::vector<adapterEntry> readAdapterList(const IP_ADAPTER_ADDRESSES* first);

// The adapter list through this GetAdaptersAddresses (the system's, or a test's stand-in); empty when
// it cannot be read.
using GetAdaptersAddressesFn = ULONG(WINAPI*)(ULONG, ULONG, PVOID, PIP_ADAPTER_ADDRESSES, PULONG);
std::vector<adapterEntry> adaptersFrom(GetAdaptersAddressesFn call);

}  // namespace torvak
