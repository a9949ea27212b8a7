// A throw-away PostgreSQL cluster on a unix socket in a temporary folder, for the history's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace torvak::test {

// Why PostgreSQL cannot be used here (its programs are not installed), or empty when it can.
std::string postgresMissing();

// Whether a missing PostgreSQL fails the tests instead of skipping them (TORVAK_REQUIRE_POSTGRES=1).
bool postgresRequired();

// The connection string of a new, empty database in this process's cluster, which the first call starts
// (initdb, then postgres listening only on its socket) and the end of the process stops and removes.
// Throws when the cluster does not start.
std::string newPostgresDatabase();

}  // namespace torvak::test

// Skips the test (or fails it when PostgreSQL is required) when PostgreSQL is missing.
#define TORVAK_NEED_POSTGRES()                                                             \
  do {                                                                                     \
    if (const std::string missing = ::torvak::test::postgresMissing(); !missing.empty()) { \
      if (::torvak::test::postgresRequired()) FAIL() << missing;                           \
      GTEST_SKIP() << missing;                                                             \
    }                                                                                      \
  } while (false)
