#pragma once

namespace torvak {

// Prepares the package-level values (clock, home subnets, random payload, sponsor table). Call once
// at start before any other engine call; later calls do nothing.
void initEngine();

}  // namespace torvak
