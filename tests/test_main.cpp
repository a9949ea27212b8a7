// The tests run in the locale their environment names, as the desktop program does (GTK sets it from
// the environment): under LANG=cs_CZ.UTF-8 every test meets our users' decimal comma.
#include <gtest/gtest.h>

#include <clocale>

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
