#pragma once
// What every path of a captured UDP flow does with each datagram before it sends it:
// turn the destination into the target it really goes to (a fake IP back into its name,
// local traffic dropped), decide its route behind a small per-loop cache, and the two
// throttled lines for datagrams that would need direct UDP egress.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/net.hpp"
#include "base/target_addr.hpp"
#include "config/resolved.hpp"
#include "diag/log.hpp"
#include "dns/fake_ip_pool.hpp"
#include "routing/rule_set.hpp"
#include "sorvel/client/pools/pools.hpp"
#include "sorvel/client/routing/route.hpp"
#include "sorvel/client/tun/lru_map.hpp"
#include "tun-win/udp_ingress.hpp"

namespace client::tun {

// Where one captured datagram goes. `orig_dst_addr` and `orig_dst_port` are its
// destination as the application wrote it (a fake IP stays a fake IP); `port` is the
// same port, beside `target`.
struct DatagramTarget {
    base::TargetAddr target;
    base::Ipv4Addr orig_dst_addr;
    std::uint16_t orig_dst_port = 0;
    std::uint16_t port = 0;

    friend bool operator==(const DatagramTarget&, const DatagramTarget&) = default;
};

// The target of `datagram`, or none when it is to be dropped silently: a source port
// other than the flow's application port `app_port`, an IPv6 destination, multicast,
// the adapter subnet's or the limited broadcast, a local-discovery port, a fake IP the
// pool no longer knows, or loopback.
std::optional<DatagramTarget> target_for_datagram(const tun_win::TunUdpDatagram& datagram,
                                                  const dns::FakeIpPool& fake_ips, std::uint16_t app_port);

// Where a flow's replies appear to come from, so that the application sees each answer
// from the address it sent to (a fake IP stays the fake IP, a port stays the port it
// used). Each IPv4 target remembers the destination its datagrams were written to, and
// each port of a named target the address; a reply from an IPv4 target and port neither
// table knows comes from the flow's first destination with the reply's own port, and a
// reply from a name from the first destination itself. Each table keeps at most
// `capacity` entries, forgetting the least recently used first. Owned by one loop; no lock.
class ReplySourceMap {
public:
    // `first_dst`: where the application sent the flow's first datagram (IPv4).
    ReplySourceMap(std::size_t capacity, const base::SocketAddr& first_dst);

    // A datagram to `target`:`port` that the application wrote to `dst_addr`:`dst_port`.
    void remember(const base::TargetAddr& target, std::uint16_t port, base::Ipv4Addr dst_addr,
                  std::uint16_t dst_port);
    // The source address and port of a reply from `target`:`port`.
    std::pair<base::Ipv4Addr, std::uint16_t> source_of(const base::TargetAddr& target, std::uint16_t port);

private:
    base::Ipv4Addr first_addr_;
    std::uint16_t first_port_;
    LruMap<std::pair<base::Ipv4Addr, std::uint16_t>, std::pair<base::Ipv4Addr, std::uint16_t>> by_target_;
    LruMap<std::uint16_t, base::Ipv4Addr> by_port_;
};

// The route decisions of one path loop, each kept for a minute: a repeated target is
// routed without another rule lookup and without another route line. Owned by one loop;
// no lock.
class FlowRouteCache {
public:
    static constexpr std::size_t kCapacity = 256;
    static constexpr std::chrono::seconds kEntryLifetime{60};

    explicit FlowRouteCache(const base::MonotonicClock& clock = base::system_clock()) : clock_(&clock) {}

    std::size_t size() const { return entries_.size(); }

private:
    friend routing::RouteDecision route_target_cached(FlowRouteCache& cache, const base::TargetAddr& target,
                                                      std::uint16_t port, const std::optional<std::string>& app,
                                                      bool pinned, const ::routing::RuleSet& routing,
                                                      const config::ResolvedClientConfig& config,
                                                      const pools::UpstreamPools& pools);

    struct Key {
        base::TargetAddr target;
        std::uint16_t port = 0;
        std::optional<std::string> app;
    };
    // A lookup compares the caller's values in place; a key is only built to insert.
    struct KeyView {
        const base::TargetAddr& target;
        std::uint16_t port;
        const std::optional<std::string>& app;
    };
    static KeyView view(const Key& k) { return {k.target, k.port, k.app}; }
    static KeyView view(const KeyView& k) { return k; }
    struct KeyHash {
        using is_transparent = void;
        static std::size_t hash(const KeyView& k) noexcept;
        template <class K>
        std::size_t operator()(const K& k) const noexcept {
            return hash(view(k));
        }
    };
    struct KeyEq {
        using is_transparent = void;
        template <class A, class B>
        bool operator()(const A& a, const B& b) const {
            const KeyView x = view(a);
            const KeyView y = view(b);
            return x.port == y.port && x.target == y.target && x.app == y.app;
        }
    };
    struct Entry {
        routing::RouteDecision decision;
        base::MonoTime expires;
    };

    // Makes room for one more entry: at capacity the expired entries go, and if that is
    // not enough, the one that expires first.
    void make_room(base::MonoTime now);

    const base::MonotonicClock* clock_;
    std::unordered_map<Key, Entry, KeyHash, KeyEq> entries_;
};

// route_target for `target`:`port` of application `app`, answered from `cache` while
// the same key was decided less than a minute ago (no route line then). Every decision
// is cached, Direct, Block and Tunnel alike. Never suspends, never fails.
routing::RouteDecision route_target_cached(FlowRouteCache& cache, const base::TargetAddr& target, std::uint16_t port,
                                           const std::optional<std::string>& app, bool pinned,
                                           const ::routing::RuleSet& routing,
                                           const config::ResolvedClientConfig& config,
                                           const pools::UpstreamPools& pools);

// The throttled line for a datagram whose route says direct but which no direct path
// takes; a private or local IPv4 target is named as such.
void log_direct_udp_drop(const base::TargetAddr& target, std::uint16_t port,
                         diag::Diag& diag = diag::process_diag());

// The throttled line for a private or local target that must not enter the tunnel.
void log_never_tunnel_udp_drop(const base::TargetAddr& target, std::uint16_t port,
                               diag::Diag& diag = diag::process_diag());

}  // namespace client::tun
