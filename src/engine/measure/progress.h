// How the measuring phases report their progress.
#pragma once

#include <functional>
#include <string>

namespace torvak {

// phase, Mbps, ping ms, jitter ms, fraction. Called on the measuring task only.
using OnProgress = std::function<void(const std::string&, double, double, double, double)>;

}  // namespace torvak
