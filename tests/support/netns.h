// Helpers for tests that build hosts out of network namespaces (they need root).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace torvak::test {

// Runs argv to completion; both output streams go to *out when given. Returns the exit status.
int run(const std::vector<std::string>& argv, std::string* out = nullptr);
// Runs argv and records a test failure with its output when it does not succeed.
bool must(const std::vector<std::string>& argv);
// Runs fn in a forked child joined to the network namespace, with that namespace's sysfs over /sys
// in a private mount namespace (as `ip netns exec` does); fn's text comes back through a pipe.
// Empty when the child failed or took longer than 30 s (it is killed then).
std::optional<std::string> runIn(const std::string& netns, const std::function<std::string()>& fn);

}  // namespace torvak::test
