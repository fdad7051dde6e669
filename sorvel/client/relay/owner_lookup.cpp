#include "sorvel/client/relay/owner_lookup.hpp"

#include <utility>

#include "rt/blocking.hpp"
#include "rt/sync.hpp"

namespace client::relay {

namespace {

rt::Semaphore& owner_lookup_permits() {
    // Never destroyed: a lookup still running at exit gives its permit back to it.
    static auto* const permits = new rt::Semaphore(kOwnerLookupsAtOnce);
    return *permits;
}

}  // namespace

rt::Task<std::optional<platform::ProcessOwner>> lookup_tcp_owner(std::shared_ptr<platform::ProcessLookup> lookup,
                                                                 base::SocketAddr client,
                                                                 std::optional<base::SocketAddr> far_end) {
    auto permit = co_await owner_lookup_permits().acquire();
    auto job = [lookup = std::move(lookup), client, far_end, permit = std::move(permit)] {
        if (far_end) return lookup->lookup_connected(platform::SocketProtocol::Tcp, client, *far_end);
        return lookup->lookup(platform::SocketProtocol::Tcp, client);
    };
    co_return co_await rt::blocking(std::move(job));
}

std::size_t owner_lookup_permits_free() { return owner_lookup_permits().available(); }

}  // namespace client::relay
