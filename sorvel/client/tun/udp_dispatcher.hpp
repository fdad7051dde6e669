#pragma once
// The one task that reads every captured UDP datagram and hands it, without waiting, to
// the flow it belongs to. Ordinary traffic is one flow per application socket and
// destination; game and voice traffic is one flow per application socket with any
// destination, so every peer of that socket shares one tunnel association or one side
// channel, and the mapping the remote side sees stays the same.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "base/clock.hpp"
#include "base/net.hpp"
#include "config/resolved.hpp"
#include "diag/log.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "tun-win/udp_ingress.hpp"

namespace client::tun {

// The flow table's key: the application's socket and the destination, or 0.0.0.0:0 for
// "any destination".
struct DispatchKey {
    base::SocketAddr src;
    base::SocketAddr dst;
    friend bool operator==(const DispatchKey&, const DispatchKey&) = default;
};

struct DispatchKeyHash {
    std::size_t operator()(const DispatchKey& k) const noexcept {
        const std::size_t a = std::hash<base::SocketAddr>{}(k.src);
        return a ^ (std::hash<base::SocketAddr>{}(k.dst) + 0x9e3779b97f4a7c15ull + (a << 6) + (a >> 2));
    }
};

// The application behind a source socket, lower case, or none; cached until `expires`.
struct AppNameEntry {
    std::optional<std::string> app;
    base::MonoTime expires;
};
using AppNameCache = std::unordered_map<base::SocketAddr, AppNameEntry>;

// Removes every entry whose `expires` is not later than `now`.
void prune_app_name_cache(AppNameCache& cache, base::MonoTime now);

// The destination port is a game or relay port (or 443 carrying STUN or DTLS): the
// datagram's flow takes any destination.
bool is_dispatch_port_rule(std::uint16_t port, std::span<const std::uint8_t> payload);

inline constexpr std::size_t kUdpFlowQueueCapacity = 256;
inline constexpr std::size_t kAppNameCacheCapacity = 4096;
// Open flows at once; a datagram that starts one more ends the least recently active.
inline constexpr std::size_t kMaxUdpFlows = 4096;

struct UdpDispatcherTiming {
    base::Nanos tick = std::chrono::seconds(15);
    base::Nanos game_source_ttl = std::chrono::seconds(180);
    base::Nanos name_found_ttl = std::chrono::seconds(8);
    base::Nanos name_missing_ttl = std::chrono::seconds(1);
};

// What one new flow gets: its queue (the datagram that made it is already in it) and
// whether its source counted as a game source for that datagram.
struct UdpFlowStart {
    rt::Receiver<tun_win::TunUdpDatagram> datagrams;
    bool game_source = false;
    // When the dispatcher last handed the flow a datagram (the system clock's nanoseconds);
    // the flow's descriptors are given up least recently active first.
    std::shared_ptr<std::atomic<base::Nanos::rep>> activity;
};

struct UdpDispatcherEnv {
    std::shared_ptr<const config::ResolvedClientConfig> config;
    // The process name behind a source socket, in any case, or none (also when the
    // lookup fails). Production: the socket-table lookup on the blocking pool.
    std::function<rt::Task<std::optional<std::string>>(base::SocketAddr)> lookup_app;
    // Starts the flow task, detached; the dispatcher keeps only the queue's sender.
    std::function<void(UdpFlowStart)> start_flow;
    UdpDispatcherTiming timing{};
    std::size_t app_cache_capacity = kAppNameCacheCapacity;
    std::size_t max_flows = kMaxUdpFlows;
    const base::MonotonicClock* clock = &base::system_clock();
    diag::Diag* diag = &diag::process_diag();
};

// Runs until the ingress channel is closed and empty. Dropping its flow table then
// closes every flow's queue; each flow ends once it has taken what was queued.
rt::Task<void> udp_dispatcher(rt::Receiver<tun_win::TunUdpDatagram> ingress, UdpDispatcherEnv env);

}  // namespace client::tun
