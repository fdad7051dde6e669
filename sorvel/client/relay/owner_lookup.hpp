#pragma once
// The owner lookup of a local TCP client, shared by the mixed listener and the handler of
// captured connections. Lookups read the system's tables on the blocking pool; a burst of
// clients (or a flood of captured connections) must not become a burst of lookups, so only
// a few run at once in the whole process, whatever the pool allows.

#include <cstddef>
#include <memory>
#include <optional>

#include "base/net.hpp"
#include "platform/process_lookup.hpp"
#include "rt/runtime.hpp"

namespace client::relay {

inline constexpr std::size_t kOwnerLookupsAtOnce = 4;

// The owner of the TCP socket `client`. With `far_end` (the address the client's socket is
// connected to) the system finds that one socket directly instead of reading its tables.
// Waits for one of the kOwnerLookupsAtOnce permits first; the permit goes with the job, so
// a caller that leaves meanwhile does not free it early.
rt::Task<std::optional<platform::ProcessOwner>> lookup_tcp_owner(std::shared_ptr<platform::ProcessLookup> lookup,
                                                                 base::SocketAddr client,
                                                                 std::optional<base::SocketAddr> far_end);

// Permits free now.
std::size_t owner_lookup_permits_free();

}  // namespace client::relay
