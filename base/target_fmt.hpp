#pragma once
// The text of a target with its port, as route lines and diagnostics print it.

#include <cstdint>
#include <string>

#include "base/target_addr.hpp"

namespace base {

// "192.0.2.1:53", "Example.COM.:80" (the domain exactly as held), "[2001:db8::1]:443"
// (RFC 5952 inside brackets).
std::string fmt_target(const TargetAddr& target, std::uint16_t port);

}  // namespace base
