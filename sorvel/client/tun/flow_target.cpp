/*
 * Turns each captured UDP datagram into a target, or drops it, then picks a route for it and works
 * out the source address its replies must carry. target_for_datagram supplies the target and the
 * destination as written; ReplySourceMap::remember takes both, and source_of later maps a reply
 * back. route_target_cached asks the routing rules only when FlowRouteCache holds no live entry
 * for target, port and application. The two log functions write throttled lines for datagrams
 * dropped for want of direct UDP egress.
 */
#include "sorvel/client/tun/flow_target.hpp"

#include <algorithm>

#include "base/target_fmt.hpp"
#include "sorvel/client/dispatch/fake_ip.hpp"
#include "sorvel/client/game/classify.hpp"
#include "sorvel/client/game/tables.hpp"

namespace client::tun {
namespace {

// Keeps the top four bits of the first octet, so 224 to 239 match: 239 & 0xF0 is 224, while 223 &
// 0xF0 is 208.
bool is_multicast(base::Ipv4Addr a) { return (a.octets[0] & 0xF0) == 224; }

constexpr base::Ipv4Addr kLimitedBroadcast{{255, 255, 255, 255}};

}  // namespace

ReplySourceMap::ReplySourceMap(std::size_t capacity, const base::SocketAddr& first_dst)
    : first_addr_(base::v4_of(first_dst)), first_port_(first_dst.port), by_target_(capacity), by_port_(capacity) {}

void ReplySourceMap::remember(const base::TargetAddr& target, std::uint16_t port, base::Ipv4Addr dst_addr,
                              std::uint16_t dst_port) {
    // An IPv4 target is keyed by address and port. A name has no address to key on, so its port
    // alone leads back to the written address, and two names on one port share an entry.
    if (target.is_ipv4())
        by_target_.put({target.as_ipv4(), port}, {dst_addr, dst_port});
    else if (target.is_domain())
        by_port_.put(port, dst_addr);
}

std::pair<base::Ipv4Addr, std::uint16_t> ReplySourceMap::source_of(const base::TargetAddr& target,
                                                                   std::uint16_t port) {
    if (!target.is_ipv4()) return {first_addr_, first_port_};
    // A lookup also counts as a use, so a target that still answers stays in its table longer than
    // an idle one.
    if (auto* s = by_target_.get({target.as_ipv4(), port})) return *s;
    if (auto* a = by_port_.get(port)) return {*a, port};
    return {first_addr_, port};
}

std::optional<DatagramTarget> target_for_datagram(const tun_win::TunUdpDatagram& datagram,
                                                  const dns::FakeIpPool& fake_ips, std::uint16_t app_port) {
    if (datagram.source.port != app_port) return std::nullopt;
    if (!datagram.destination.ip.is_v4()) return std::nullopt;
    const base::Ipv4Addr dst = datagram.destination.ip.v4();
    const std::uint16_t port = datagram.destination.port;
    if (is_multicast(dst) || dst == base::kDefaultAdapterBroadcast || dst == kLimitedBroadcast) return std::nullopt;
    if (game::LOCAL_DISCOVERY_PORTS.contains(port)) return std::nullopt;

    if (dst.is_loopback()) return std::nullopt;
    // A known fake IP becomes its name, an ordinary address stays an IPv4 target, and a fake IP
    // the pool no longer knows gives none. The written address is kept beside the result because
    // replies must come from it.
    auto target = dispatch::map_fake_ip(base::TargetAddr::ipv4(dst), &fake_ips);
    if (!target) return std::nullopt;
    return DatagramTarget{std::move(*target), dst, port, port};
}

std::size_t FlowRouteCache::KeyHash::hash(const KeyView& k) noexcept {
    std::size_t h = std::hash<base::TargetAddr>{}(k.target);
    h ^= (std::size_t{k.port} + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
    if (k.app) h ^= (std::hash<std::string>{}(*k.app) + 0x9E3779B97F4A7C15ull + (h << 6) + (h >> 2));
    return h;
}

void FlowRouteCache::make_room(base::MonoTime now) {
    if (entries_.size() < kCapacity) return;
    std::erase_if(entries_, [now](const auto& kv) { return kv.second.expires <= now; });
    if (entries_.size() < kCapacity) return;
    const auto first = std::ranges::min_element(entries_, {}, [](const auto& kv) { return kv.second.expires; });
    entries_.erase(first);
}

routing::RouteDecision route_target_cached(FlowRouteCache& cache, const base::TargetAddr& target, std::uint16_t port,
                                           const std::optional<std::string>& app, bool pinned,
                                           const ::routing::RuleSet& routing,
                                           const config::ResolvedClientConfig& config,
                                           const pools::UpstreamPools& pools) {
    const base::MonoTime now = cache.clock_->now();
    if (const auto it = cache.entries_.find(FlowRouteCache::KeyView{target, port, app}); it != cache.entries_.end()) {
        if (it->second.expires > now) return it->second.decision;
        // The stale entry has to go first: emplace leaves an existing key untouched, so the new
        // decision would be lost.
        cache.entries_.erase(it);
    }
    auto decision = routing::route_target(target, port, app, pinned, routing, config, pools);
    // Runs before the insert, so the map never grows past kCapacity. The lifetime counts from the
    // time read on entry, and a hit does not extend it.
    cache.make_room(now);
    cache.entries_.emplace(FlowRouteCache::Key{target, port, app},
                           FlowRouteCache::Entry{decision, base::saturating_add(now, FlowRouteCache::kEntryLifetime)});
    return decision;
}

void log_direct_udp_drop(const base::TargetAddr& target, std::uint16_t port, diag::Diag& diag) {
    diag.log_throttled("direct_udp_drop",
                       "tun-udp: direct UDP requested for {} {}; dropped because direct UDP egress is not implemented",
                       game::is_private_or_local_ipv4(target) ? "private/local target" : "target",
                       base::fmt_target(target, port));
}

void log_never_tunnel_udp_drop(const base::TargetAddr& target, std::uint16_t port, diag::Diag& diag) {
    diag.log_throttled("never_tunnel_udp_drop",
                       "tun-udp: direct UDP requested for private/local target {}; dropped because direct UDP egress "
                       "is not implemented",
                       base::fmt_target(target, port));
}

}  // namespace client::tun
