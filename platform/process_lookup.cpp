/*
 * Finds the process behind a local socket through two caches, one by protocol and address, one by
 * pid. Both member lookups end in resolve, which answers from a fresh socket entry or else asks
 * the owner tables and gets the name through process_name. Hits and misses are both stored, with
 * separate lifetimes. No lock is held during a query, so two threads may ask for the same socket
 * at once, and the later store replaces the earlier. The free function at the end retries a UDP
 * source under the wildcard addresses.
 */
#include "platform/process_lookup.hpp"

#include <functional>

#include "base/text.hpp"

namespace platform {

std::shared_ptr<ProcessLookup> SocketProcessResolver::create() {
    return std::make_shared<SocketProcessResolver>(system_owner_tables(),
                                                   base::system_clock());
}

// Tables and clock are held by reference, so both must outlive the resolver.
SocketProcessResolver::SocketProcessResolver(OwnerTables& tables,
                                             const base::MonotonicClock& clock,
                                             ProcessLookupTiming timing)
    : tables_(tables), clock_(clock), timing_(timing) {}

std::size_t SocketProcessResolver::SocketKeyHash::operator()(const SocketKey& k) const noexcept {
    return std::hash<base::SocketAddr>{}(k.addr) * 31 + static_cast<std::size_t>(k.protocol);
}

std::size_t SocketProcessResolver::cached_sockets() const {
    std::lock_guard lock(socket_mutex_);
    return socket_cache_.size();
}

std::optional<ProcessOwner> SocketProcessResolver::lookup(SocketProtocol protocol,
                                                          const base::SocketAddr& addr) {
    return resolve(protocol, addr, std::nullopt);
}

std::optional<ProcessOwner> SocketProcessResolver::lookup_connected(SocketProtocol protocol,
                                                                    const base::SocketAddr& addr,
                                                                    const base::SocketAddr& remote) {
    return resolve(protocol, addr, remote);
}

std::optional<ProcessOwner> SocketProcessResolver::resolve(SocketProtocol protocol, const base::SocketAddr& addr,
                                                           const std::optional<base::SocketAddr>& remote) {
    // Taken before the query, so the time a slow query takes counts against the entry's lifetime.
    const base::MonoTime t0 = clock_.now();
    const SocketKey key{protocol, addr};
    {
        std::lock_guard lock(socket_mutex_);
        const auto it = socket_cache_.find(key);
        if (it != socket_cache_.end() && t0 < it->second.expires) {
            // No name marks a cached miss; a process that had gone has an empty name and is still
            // returned.
            if (!it->second.name) return std::nullopt;
            return ProcessOwner{*it->second.name, it->second.pid};
        }
    }

    std::optional<ProcessOwner> owner;
    if (const auto pid = tables_.find_owner(protocol, addr, remote)) owner = ProcessOwner{process_name(*pid), *pid};

    {
        std::lock_guard lock(socket_mutex_);
        // The size is checked before the insert, and live entries stay, so the map can grow past
        // the limit.
        if (socket_cache_.size() > kPruneAbove)
            std::erase_if(socket_cache_, [t0](const auto& kv) { return kv.second.expires <= t0; });
        SocketEntry entry;
        if (owner) {
            entry = {owner->name, owner->pid, base::saturating_add(t0, timing_.hit_ttl)};
        } else {
            entry = {std::nullopt, 0, base::saturating_add(t0, timing_.miss_ttl)};
        }
        // An expired entry may still sit under this key; a plain insert would leave it there.
        socket_cache_.insert_or_assign(key, std::move(entry));
    }
    return owner;
}

std::string SocketProcessResolver::process_name(std::uint32_t pid) {
    const base::MonoTime t1 = clock_.now();
    {
        std::lock_guard lock(pid_mutex_);
        const auto it = pid_cache_.find(pid);
        if (it != pid_cache_.end() && t1 < it->second.expires) return it->second.name;
    }
    // A process that has gone by now leaves an empty name, still cached as found.
    std::string name = base::ascii_lower(tables_.process_name(pid).value_or(std::string{}));
    {
        std::lock_guard lock(pid_mutex_);
        pid_cache_.insert_or_assign(pid, PidEntry{name, base::saturating_add(t1, timing_.pid_ttl)});
    }
    return name;
}

std::optional<ProcessOwner> lookup_udp_source_owner(ProcessLookup& lookup, const base::SocketAddr& source) {
    if (auto owner = lookup.lookup(SocketProtocol::Udp, source)) return owner;
    const base::SocketAddr wildcards[] = {{base::IpAddr(base::Ipv4Addr{}), source.port},
                                          {base::IpAddr(base::Ipv6Addr{}), source.port}};
    for (const auto& wildcard : wildcards) {
        // A source that is itself a wildcard was already asked for above.
        if (wildcard.ip == source.ip) continue;
        if (auto owner = lookup.lookup(SocketProtocol::Udp, wildcard)) return owner;
    }
    return std::nullopt;
}

}  // namespace platform
