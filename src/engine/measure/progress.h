// How the measuring phases report their progress. Called on the measuring task only.
#pragma once

#include <functional>

#include "engine/records.h"

namespace torvak {

using OnProgress = std::function<void(const Progress&)>;

}  // namespace torvak
