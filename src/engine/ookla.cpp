#include "engine/run.h"

namespace torvak {

// Ookla servers are not supported yet: the test fails with a clear message instead of silently
// measuring something else.
Error RunOokla(const Context&, const std::string&, Result&, const OnProgress&, const OnTarget&,
               const Settings&) {
  return Error::make("měření proti serverům Ookla tato verze zatím neumí");
}

}  // namespace torvak
