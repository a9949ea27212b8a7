// The tests run in the locale their environment names, as the desktop program does (GTK sets it from
// the environment): under LANG=cs_CZ.UTF-8 every test meets our users' decimal comma.
#include <gtest/gtest.h>

#include <clocale>

// glibc's setlocale keeps the search list it builds from LOCPATH (where the tests' private
// cs_CZ.UTF-8 lives) for the rest of the process; LeakSanitizer would report it after every test.
// NOLINTNEXTLINE(readability-identifier-naming): the name the sanitizer runtime looks for
extern "C" const char* __lsan_default_suppressions() {
  return "leak:__argz_add_sep\nleak:__argz_create_sep\n";
}

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
