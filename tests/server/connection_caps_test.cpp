/*
 * Drives ConnectionCaps through sequences of opens and releases, then checks how fitToDescriptors
 * lowers the configured limits. Admission depends on what is already open, so the order of calls
 * is part of each case. Addresses are counted by client group, which makes a mapped IPv4 address
 * or a neighbour in the same /64 share one allowance.
 */
#include "connection_caps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_server.h"

namespace torvak::server {
namespace {

TEST(ConnectionCaps, CountPerClientGroupAndKeepTheLastPlacesForSmallClients) {
  // Each case opens connections in order and says which were admitted.
  struct Case {
    const char* name;
    ConnectionCapSettings settings;
    std::vector<std::string> opens;
    std::vector<bool> admitted;
  };
  // Settings read as total, per client, open count that means crowded, and per client when
  // crowded. In the last case the third open still sees only two, so it passes; the fourth sees
  // three.
  const Case cases[] = {
      {"per IPv4 address",
       {10, 2, 10, 10},
       {"127.0.0.1", "127.0.0.1", "127.0.0.1", "127.0.0.2"},
       {1, 1, 0, 1}},
      {"IPv4-mapped is the IPv4 client", {10, 1, 10, 10}, {"::ffff:10.0.0.1", "10.0.0.1"}, {1, 0}},
      {"one IPv6 /64 is one client",
       {10, 2, 10, 10},
       {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff::3", "2001:db8:1:3::1"},
       {1, 1, 0, 1}},
      {"in all", {3, 10, 3, 10}, {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"}, {1, 1, 1, 0}},
      // Crowded from 3 of 4: the big client stops at 2, a new one still gets in.
      {"crowded",
       {4, 10, 3, 2},
       {"10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.1", "10.0.0.2"},
       {1, 1, 1, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionCaps caps(c.settings);
    std::vector<bool> admitted;
    for (const auto& address : c.opens) admitted.push_back(caps.admit(address));
    EXPECT_EQ(admitted, c.admitted);
  }
}

TEST(ConnectionCaps, ReleasedPlacesAreFreeAgain) {
  ConnectionCaps caps({2, 1, 2, 1});
  ASSERT_TRUE(caps.admit("2001:db8::1"));
  EXPECT_FALSE(caps.admit("2001:db8::2"));
  caps.release("2001:db8::1");
  // Zero also shows that the refused open above took no place.
  EXPECT_EQ(caps.open(), 0u);
  EXPECT_TRUE(caps.admit("2001:db8::2"));
  // Any address of the /64 finds the count, even one that never connected.
  EXPECT_EQ(caps.heldBy("2001:db8::99"), 1u);
}

TEST(DescriptorLimit, CapsAreLoweredOnlyWhenTheyDoNotFit) {
  struct Case {
    std::size_t maxConnections, maxPerAddress;
    std::uint64_t descriptors;
    std::size_t wantConnections, wantPerAddress;
    bool warns;
  };
  // 128 descriptors are held back: 2128 just fits 2000 connections, 200 leaves 72, and 10 still
  // leaves one.
  const Case cases[] = {
      {2000, 64, 1048576, 2000, 64, false}, {2000, 64, 1024, 1024 - 128, 64, true},
      {2000, 64, 2128, 2000, 64, false},    {100, 100, 200, 72, 72, true},
      {2000, 64, 10, 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.descriptors);
    Limits limits;
    limits.maxConnections = c.maxConnections;
    limits.maxPerAddress = c.maxPerAddress;
    const std::string warning = fitToDescriptors(limits, c.descriptors);
    EXPECT_EQ(limits.maxConnections, c.wantConnections);
    EXPECT_EQ(limits.maxPerAddress, c.wantPerAddress);
    EXPECT_EQ(!warning.empty(), c.warns) << warning;
  }
}

}  // namespace
}  // namespace torvak::server
