// Sockets are handles on Windows, with no per-process limit of the POSIX kind.

#include "platform/descriptor_limit.hpp"

namespace platform {

std::uint64_t raise_descriptor_limit() { return 0; }

std::uint64_t descriptor_limit() { return 0; }

}  // namespace platform
