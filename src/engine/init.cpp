/*
 * Runs the engine's start-up steps once per process, in a fixed order; concurrent callers wait
 * until they finish.
 */
#include "engine/init.h"

#include <mutex>

#include "core/clock.h"
#include "engine/detect/home_nets.h"
#include "engine/ookla/ookla.h"
#include "engine/random.h"

namespace torvak {

void initEngine() {
  static std::once_flag once;
  std::call_once(once, [] {
    initClock();
    homeNets();
    initRandom();
    ooklaSponsors();
  });
}

}  // namespace torvak
