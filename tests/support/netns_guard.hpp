#pragma once
#include <string>

namespace tavo_test {
// Empty when this process runs in a network namespace whose only interface is loopback
// and which has no default route; otherwise the reason it does not.
std::string loopback_only_problem();
}  // namespace tavo_test
