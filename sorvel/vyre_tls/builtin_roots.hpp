#pragma once
// The built-in public root certificates (DER) of the server certificate check: a snapshot
// of the Mozilla roots, compiled in (see scripts/gen-roots.sh), independent of the host.

#include <span>

namespace sorvel::vyre_tls {

std::span<const std::span<const unsigned char>> builtin_root_certificates();

}  // namespace sorvel::vyre_tls
