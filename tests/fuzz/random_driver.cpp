// A plain driver for compilers without libFuzzer: replays the corpus, then feeds random mutations of
// it to the target until the time is up. Takes libFuzzer's -max_total_time=N and -seed=N and any
// number of corpus files or folders, so scripts call both the same way.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// A file that cannot be opened reads as an empty string, which then counts as an empty input.
std::string readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void run(const std::string& s) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// Pieces that steer mutations into the interesting parts of the grammar.
const char* const kTokens[] = {"{",
                               "}",
                               "[",
                               "]",
                               ":",
                               ",",
                               "\"",
                               "null",
                               "true",
                               "-",
                               "+",
                               ".",
                               "v",
                               "V",
                               "\"windows\":",
                               "\"version\":",
                               "\"size\":",
                               "\"notes\":",
                               "1e309",
                               "9223372036854775808",
                               "-9223372036854775809",
                               "\\u0000",
                               "\\ud800",
                               "\n",
                               "0"};

// Applies one to four random edits to its own copy of s, so the corpus entry stays as it was. The
// corpus must not be empty, because the splice case takes rng() modulo its size.
std::string mutate(std::string s, const std::vector<std::string>& corpus, std::mt19937_64& rng) {
  const int steps = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < steps; ++i) {
    // Ranges from 0 to s.size() inclusive, so an insertion can also append. The cases that read or
    // erase an existing byte fold it with % s.size(), which turns the end position into 0, and
    // skip an empty s.
    const size_t at = s.empty() ? 0 : rng() % (s.size() + 1);
    switch (rng() % 6) {
      case 0:
        if (!s.empty()) s[at % s.size()] ^= static_cast<char>(1u << (rng() % 8));
        break;
      case 1:
        s.insert(at, 1, static_cast<char>(rng() % 256));
        break;
      case 2:
        if (!s.empty()) s.erase(at % s.size(), 1 + rng() % 8);
        break;
      case 3:
        s.insert(at, kTokens[rng() % std::size(kTokens)]);
        break;
      case 4: {
        const std::string& other = corpus[rng() % corpus.size()];
        if (!other.empty()) s.insert(at, other.substr(rng() % other.size(), 1 + rng() % 32));
        break;
      }
      default:
        if (!s.empty()) s.insert(at, s.substr(at % s.size(), 1 + rng() % 16));
    }
    // Checked after each edit, so that inputs stay small and every run stays quick.
    if (s.size() > 4096) s.resize(4096);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  uint64_t seed = std::random_device{}();
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("-max_total_time=", 0) == 0) {
      // 16 is the length of "-max_total_time=", so atof sees only the number; the 6 for "-seed="
      // works the same way.
      seconds = std::atof(arg.c_str() + 16);
    } else if (arg.rfind("-seed=", 0) == 0) {
      seed = std::strtoull(arg.c_str() + 6, nullptr, 10);
    } else if (arg.rfind("-", 0) == 0) {
      continue;  // other libFuzzer options mean nothing here
    } else if (std::filesystem::is_directory(arg)) {
      // Only the folder's own files are taken; subfolders are not entered.
      for (const auto& e : std::filesystem::directory_iterator(arg))
        if (e.is_regular_file()) corpus.push_back(readAll(e.path()));
    } else {
      corpus.push_back(readAll(arg));
    }
  }
  // Without any corpus, one empty input stands in, which keeps the modulo by corpus.size() valid
  // here and in mutate.
  if (corpus.empty()) corpus.emplace_back();
  for (const auto& c : corpus) run(c);

  // The same seed with the same corpus in the same order gives the same sequence of inputs; the
  // time limit only decides how far it runs.
  std::mt19937_64 rng(seed);
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  uint64_t runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    // The clock is read once per 256 inputs, so a run can pass the limit by part of a batch. With
    // a limit of 0 only the corpus replay happens.
    for (int i = 0; i < 256; ++i, ++runs) run(mutate(corpus[rng() % corpus.size()], corpus, rng));
  }
  std::printf("seed %llu: %llu inputs, no failure\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(runs));
  return 0;
}
