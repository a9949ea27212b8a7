// A test fixture that runs its tests in cs_CZ.UTF-8, our users' locale with a decimal comma: the build
// makes it in its own folder (TORVAK_TEST_LOCPATH), so the machine's locales stay as they are.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

namespace torvak::test {

class CzechLocale : public testing::Test {
 protected:
  void SetUp() override {
    // The run may not name the folder of the build's private locale (sanitizer runs leave it out).
    if (const char* set = std::getenv("LOCPATH"); !set || !*set) ::setenv("LOCPATH", TORVAK_TEST_LOCPATH, 1);
    const char* where = std::getenv("LOCPATH");
    ASSERT_NE(std::setlocale(LC_ALL, "cs_CZ.UTF-8"), nullptr)
        << "cs_CZ.UTF-8 is not available (LOCPATH=" << (where ? where : "unset") << ")";
    // The locale really writes a comma, so the checks mean something.
    char buf[16];
    std::snprintf(buf, sizeof buf, "%.2f", 93.46);
    ASSERT_STREQ(buf, "93,46");
  }
  void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

}  // namespace torvak::test
