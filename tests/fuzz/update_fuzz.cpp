// Fuzz target: the manifest reader, the pending-record reader and the version order never crash,
// and the order stays a strict order on whatever text comes in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  using torvak::updater::Newer;

  auto [m, err] = torvak::updater::decodeManifest(text);
  if (!err) {
    // A decoded manifest can be compared without surprises.
    if (Newer(m.Windows.Version, m.Windows.Version)) std::abort();
  }
  (void)torvak::updater::decodeInfo(text);

  // The first line against the rest, both ways.
  const size_t nl = text.find('\n');
  const std::string_view a = text.substr(0, nl);
  const std::string_view b = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  const bool ab = Newer(a, b), ba = Newer(b, a);
  if ((ab && ba) || Newer(a, a) || Newer(b, b)) std::abort();
  // Transitivity through the running version.
  if (ab && Newer(b, "1.4.2") && !Newer(a, "1.4.2")) std::abort();
  return 0;
}
