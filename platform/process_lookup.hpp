#pragma once
// Which application owns a local socket: the lower-case executable name and process id
// behind a socket address, read from the system's owner tables behind two short caches.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/net.hpp"
#include "platform/owner_tables.hpp"

namespace platform {

struct ProcessOwner {
    std::string name;  // ASCII letters lowered; empty when the process had gone
    std::uint32_t pid = 0;
    friend bool operator==(const ProcessOwner&, const ProcessOwner&) = default;
};

// Shared by handle; any thread may call lookup at any time.
class ProcessLookup {
public:
    virtual ~ProcessLookup() = default;
    // The owner of the local socket `addr` of the given protocol. TCP and UDP have
    // separate port spaces, so only that protocol's table is consulted. The unspecified
    // address is not a wildcard: a socket bound to 0.0.0.0:p answers only for 0.0.0.0:p.
    virtual std::optional<ProcessOwner> lookup(SocketProtocol protocol,
                                               const base::SocketAddr& addr) = 0;
    // As lookup, for a connected socket whose far end is `remote` (an accepted client's
    // socket seen from its own side): the system may then find that one socket directly
    // instead of reading its tables. The answer is cached under `addr` as lookup's is.
    virtual std::optional<ProcessOwner> lookup_connected(SocketProtocol protocol, const base::SocketAddr& addr,
                                                         const base::SocketAddr& /*remote*/) {
        return lookup(protocol, addr);
    }
};

// The application behind a captured UDP source `source`. An application's UDP socket is
// usually bound to the wildcard address, so when no socket owns the exact address the
// owner of 0.0.0.0:port is asked for, then that of [::]:port (a dual-stack socket).
std::optional<ProcessOwner> lookup_udp_source_owner(ProcessLookup& lookup, const base::SocketAddr& source);

struct ProcessLookupTiming {
    base::Nanos pid_ttl = std::chrono::seconds(5);        // a process id's name
    base::Nanos hit_ttl = std::chrono::seconds(8);        // a socket whose owner was found
    base::Nanos miss_ttl = std::chrono::milliseconds(50);  // a socket without an owner
};

class SocketProcessResolver final : public ProcessLookup {
public:
    // Once the socket cache holds more entries than this, a store first drops the
    // expired ones.
    static constexpr std::size_t kPruneAbove = 4096;

    // A resolver over the running system's tables and the steady clock, caches empty.
    static std::shared_ptr<ProcessLookup> create();

    SocketProcessResolver(OwnerTables& tables, const base::MonotonicClock& clock,
                          ProcessLookupTiming timing = {});

    std::optional<ProcessOwner> lookup(SocketProtocol protocol, const base::SocketAddr& addr) override;
    std::optional<ProcessOwner> lookup_connected(SocketProtocol protocol, const base::SocketAddr& addr,
                                                 const base::SocketAddr& remote) override;

    // Entries in the socket cache, expired ones included.
    std::size_t cached_sockets() const;

private:
    struct SocketKey {
        SocketProtocol protocol;
        base::SocketAddr addr;
        friend bool operator==(const SocketKey&, const SocketKey&) = default;
    };
    struct SocketKeyHash {
        std::size_t operator()(const SocketKey& k) const noexcept;
    };
    struct SocketEntry {
        std::optional<std::string> name;
        std::uint32_t pid = 0;
        base::MonoTime expires;
    };
    struct PidEntry {
        std::string name;
        base::MonoTime expires;
    };

    std::optional<ProcessOwner> resolve(SocketProtocol protocol, const base::SocketAddr& addr,
                                        const std::optional<base::SocketAddr>& remote);
    std::string process_name(std::uint32_t pid);

    OwnerTables& tables_;
    const base::MonotonicClock& clock_;
    const ProcessLookupTiming timing_;

    // Never held together, and never across a table fetch or a process query.
    mutable std::mutex socket_mutex_;
    std::unordered_map<SocketKey, SocketEntry, SocketKeyHash> socket_cache_;
    std::mutex pid_mutex_;
    std::unordered_map<std::uint32_t, PidEntry> pid_cache_;
};

}  // namespace platform
