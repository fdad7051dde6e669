#pragma once
// How many descriptors this process may hold open at once. Every bound on sockets kept
// for captured flows follows this figure, so that the rest of the limit always stays for
// listeners, accepted clients, upstream connections, DNS, the adapter and the route tool.

#include <cstdint>

namespace platform {

// Raises the soft limit on open descriptors to the hard limit, as network servers do: the
// soft limit a desktop session or a service manager starts programs with (often 1,024)
// is far below what the process may take. Called once at start-up. Returns the limit then
// in force, as descriptor_limit() does.
std::uint64_t raise_descriptor_limit();

// The limit in force now; 0 when there is none or none is known (Windows, where sockets
// are handles without such a limit).
std::uint64_t descriptor_limit();

}  // namespace platform
