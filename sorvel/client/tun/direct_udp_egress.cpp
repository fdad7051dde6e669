#include "sorvel/client/tun/direct_udp_egress.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <utility>

#if defined(_WIN32)
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "base/error.hpp"
#include "base/target_fmt.hpp"
#include "rt/datagram.hpp"
#include "rt/first_ready.hpp"
#include "rt/socket_io.hpp"
#include "rt/time.hpp"
#include "sorvel/client/game/classify.hpp"
#include "sorvel/client/tun/flow_target.hpp"
#include "sorvel/client/tun/lru_map.hpp"

namespace client::tun {

namespace {

using base::Ipv4Addr;
using base::SocketAddr;

// Where a known peer's replies appear to come from in the adapter.
struct AppVisible {
    Ipv4Addr addr;
    std::uint16_t port = 0;
};

// A peer address the flow sends to: the route lease it holds (none when the system
// reaches the address without one), and whether its datagrams carry the physical
// interface.
struct RoutedPeer {
    std::optional<DirectRouteLeaseRef> lease;
    bool pinned = false;
};

std::uint64_t peer_key(const SocketAddr& peer) {
    return (std::uint64_t{peer.ip.v4().to_u32()} << 16) | peer.port;
}

std::string unsafe_line(const base::TargetAddr& target, std::uint16_t port) {
    return fmt::format("tun-udp: drop unsafe direct UDP target {}; never tunneling it\n",
                       base::fmt_target(target, port));
}

asio::ip::udp::endpoint endpoint_of(const SocketAddr& peer) {
    return {asio::ip::address_v4(peer.ip.v4().to_u32()), peer.port};
}

// One datagram to `peer`, waiting for room; with `ifindex` it leaves through that
// interface whatever the routing table says for the peer.
rt::Task<std::error_code> send_datagram(asio::ip::udp::socket& socket, const SocketAddr& peer,
                                        std::span<const std::uint8_t> payload, std::optional<unsigned> ifindex) {
    if (!ifindex) {
        auto [ec, n] = co_await socket.async_send_to(asio::buffer(payload.data(), payload.size()), endpoint_of(peer),
                                                     rt::kAsTuple);
        co_return ec;
    }
    for (;;) {
        const std::error_code ec = send_direct_datagram(socket, peer, payload, ifindex);
        if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
        auto [waited] = co_await socket.async_wait(asio::socket_base::wait_write, rt::kAsTuple);
        if (waited) co_return waited;
    }
}

class DirectFlow {
public:
    DirectFlow(DirectUdpFirstDatagram first, std::optional<std::string> app, DirectUdpEgressEnv env)
        : first_(std::move(first)),
          app_(std::move(app)),
          env_(std::move(env)),
          routed_(env_.peer_capacity),
          known_peers_(env_.peer_capacity),
          resolved_(env_.peer_capacity) {}

    // The first datagram: resolve, check, bind, send. None means: go on with the loop.
    rt::Task<std::optional<std::expected<void, std::string>>> start();
    rt::Task<std::expected<void, std::string>> run(rt::Receiver<tun_win::TunUdpDatagram>& queue);

private:
    rt::Task<std::expected<SocketAddr, std::string>> resolve(const base::TargetAddr& target, std::uint16_t port);
    bool via_adapter(Ipv4Addr addr) const {
        return env_.adapter && best_route_is_adapter(addr, *env_.adapter);
    }
    rt::Task<std::expected<void, DirectUdpError>> route_peer(const SocketAddr& peer);
    rt::Task<std::error_code> send(const SocketAddr& peer, std::span<const std::uint8_t> payload);
    rt::Task<void> on_datagram(tun_win::TunUdpDatagram d);
    // False when the adapter side is gone and the flow ends. `reply` is in the loop's
    // receive buffer: it is copied into its packet before anything waits.
    rt::Task<bool> on_reply(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> reply);
    void line(const std::string& text) const { env_.err(text); }

    DirectUdpFirstDatagram first_;
    std::optional<std::string> app_;
    DirectUdpEgressEnv env_;
    bool app_is_game_ = false;
    bool first_was_handshake_ = false;
    std::shared_ptr<asio::ip::udp::socket> socket_;
    LruMap<std::uint32_t, RoutedPeer, std::hash<std::uint32_t>> routed_;
    LruMap<std::uint64_t, AppVisible, std::hash<std::uint64_t>> known_peers_;
    // One resolution per (domain, port) for the flow's life.
    LruMap<std::string, SocketAddr, std::hash<std::string>> resolved_;
    FlowRouteCache cache_;
    base::MonoTime last_activity_{};
};

rt::Task<std::expected<SocketAddr, std::string>> DirectFlow::resolve(const base::TargetAddr& target,
                                                                     std::uint16_t port) {
    if (!target.is_domain()) {
        co_return co_await resolve_direct_udp_target({}, target, port);
    }
    const std::string key = fmt::format("{}:{}", target.as_domain(), port);
    if (const SocketAddr* known = resolved_.get(key)) co_return *known;
    auto peer = co_await resolve_direct_udp_target(env_.dns_servers, target, port, env_.dns_timing,
                                                   env_.dns_socket_hook);
    if (peer) resolved_.put(key, *peer);
    co_return peer;
}

rt::Task<std::expected<void, DirectUdpError>> DirectFlow::route_peer(const SocketAddr& peer) {
    const Ipv4Addr addr = peer.ip.v4();
    if (const RoutedPeer* known = routed_.get(addr.to_u32())) {
        if (!known->lease || !(*known->lease)->given_up()) co_return std::expected<void, DirectUdpError>{};
        // Given up to make room in the lease table: asked for again, so that the datagram
        // does not follow the system's own routes (into the adapter).
        routed_.erase(addr.to_u32());
    }
    const bool adapter_route = via_adapter(addr);
    auto lease = co_await env_.leases->ensure_direct_udp_route(peer, env_.gateway, adapter_route);
    if (!lease) co_return std::unexpected(std::move(lease.error()));
    routed_.put(addr.to_u32(), RoutedPeer{std::move(*lease), adapter_route && env_.physical.has_value()});
    co_return std::expected<void, DirectUdpError>{};
}

rt::Task<std::error_code> DirectFlow::send(const SocketAddr& peer, std::span<const std::uint8_t> payload) {
    std::optional<unsigned> ifindex;
    // The flow's own task is the only one to touch `routed_`, so the lease stays while this sends.
    DirectRouteLease* lease = nullptr;
    if (const RoutedPeer* r = routed_.get(peer.ip.v4().to_u32()); r != nullptr) {
        if (r->pinned) ifindex = env_.physical->index;
        if (r->lease) lease = r->lease->get();
    }
    const std::error_code ec = co_await send_datagram(*socket_, peer, payload, ifindex);
    // A route this flow sends over is in use: routes nobody sends over are given up first.
    if (!ec && lease != nullptr) lease->touch();
    co_return ec;
}

rt::Task<std::optional<std::expected<void, std::string>>> DirectFlow::start() {
    using Result = std::expected<void, std::string>;
    auto peer = co_await resolve(first_.target, first_.port);
    if (!peer) co_return Result(std::unexpected(std::move(peer.error())));
    app_is_game_ = game::is_game_app(*env_.config, app_);
    first_was_handshake_ = game::is_game_handshake_datagram(first_.payload);
    if (!is_safe_direct_udp_peer(*peer, env_.adapter)) {
        line(unsafe_line(first_.target, first_.port));
        co_return Result{};
    }

    const bool adapter_route = via_adapter(peer->ip.v4());
    auto binding = co_await bind_direct_udp_socket(env_.leases, *peer, env_.gateway, first_.app_addr.port, env_.err,
                                                   adapter_route);
    if (!binding) co_return Result(std::unexpected(std::move(binding.error().text)));
    socket_ = std::move(binding->socket);
    std::optional<DirectRouteLeaseRef> lease;
    if (!binding->leases.empty()) lease = std::move(binding->leases.front());
    routed_.put(peer->ip.v4().to_u32(), RoutedPeer{std::move(lease), adapter_route && env_.physical.has_value()});

    std::error_code ec;
    const auto local = socket_->local_endpoint(ec);
    if (ec) co_return Result(std::unexpected(base::IoError::from_error_code(ec).display()));
    socket_->non_blocking(true, ec);
    if (ec) co_return Result(std::unexpected(base::IoError::from_error_code(ec).display()));
    line(fmt::format(
        "tun-udp: direct UDP egress active: client_local_port={}, target={}:{}, direct_socket_local={}\n",
        first_.app_addr.port, first_.target.debug(), first_.port,
        SocketAddr{Ipv4Addr::from_u32(local.address().to_v4().to_uint()), local.port()}.to_string()));
    known_peers_.put(peer_key(*peer), AppVisible{first_.orig_dst.ip.v4(), first_.orig_dst.port});

    if (auto sent = co_await send(*peer, first_.payload))
        co_return Result(std::unexpected(base::IoError::from_error_code(sent).display()));
    env_.counters->data_bytes_sent.add(first_.payload.size());
    last_activity_ = base::system_clock().now();
    co_return std::nullopt;
}

rt::Task<void> DirectFlow::on_datagram(tun_win::TunUdpDatagram d) {
    const auto mapped = target_for_datagram(d, *env_.fake_ips, first_.app_addr.port);
    if (!mapped) co_return;
    const base::TargetAddr& target = mapped->target;
    const std::uint16_t port = mapped->port;
    if (game::is_generic_udp443(env_.config->block_udp_443_quic, target, port, d.payload)) {
        env_.diag->log_throttled("generic_udp443_drop",
                                 "tun-udp: drop generic UDP/443 in stable mode; app should fall back to TCP HTTPS");
        co_return;
    }
    const auto decision = route_target_cached(cache_, target, port, app_, app_is_game_, *env_.routing, *env_.config,
                                              *env_.pools);
    switch (decision.kind) {
        case routing::RouteDecision::Kind::Block:
            co_return;
        case routing::RouteDecision::Kind::Tunnel:
            // A direct flow never moves into the tunnel.
            if (target.is_ipv4() && game::is_private_or_local_ipv4(target.as_ipv4())) {
                log_never_tunnel_udp_drop(target, port, *env_.diag);
            } else {
                line(fmt::format("tun-udp: drop datagram for {} because direct UDP flow cannot switch to TAVO upstream {}\n",
                                 base::fmt_target(target, port), decision.upstream));
            }
            co_return;
        case routing::RouteDecision::Kind::Direct:
            break;
    }
    if (!is_direct_allowed_target(target, port, d.payload, app_is_game_, first_was_handshake_)) {
        log_direct_udp_drop(target, port, *env_.diag);
        co_return;
    }
    auto peer = co_await resolve(target, port);
    if (!peer) {
        line(fmt::format("tun-udp: direct UDP target resolution failed for {}: {}\n", base::fmt_target(target, port),
                         peer.error()));
        co_return;
    }
    if (!is_safe_direct_udp_peer(*peer, env_.adapter)) {
        line(unsafe_line(target, port));
        co_return;
    }
    // A failed route leaves the address unrouted, so the next datagram tries again.
    if (auto routed = co_await route_peer(*peer); !routed) {
        // A refusal (the installs are all busy) comes again with each datagram to a new
        // peer while they stay busy: one line per window stands for them all.
        if (routed.error().refused)
            env_.diag->log_throttled("direct_udp_route_refused", "tun-udp: direct route setup failed for {}: {}",
                                     base::fmt_target(target, port), routed.error().text);
        else
            line(fmt::format("tun-udp: direct route setup failed for {}: {}\n", base::fmt_target(target, port),
                             routed.error().text));
        co_return;
    }
    known_peers_.put(peer_key(*peer), AppVisible{mapped->orig_dst_addr, mapped->orig_dst_port});
    if (auto ec = co_await send(*peer, d.payload)) {
        line(fmt::format("tun-udp: direct UDP send failed for {}: {}\n", base::fmt_target(target, port),
                         base::IoError::from_error_code(ec).display()));
        co_return;
    }
    env_.counters->data_bytes_sent.add(d.payload.size());
}

rt::Task<bool> DirectFlow::on_reply(const asio::ip::udp::endpoint& from, std::span<const std::uint8_t> reply) {
    const std::size_t n = reply.size();
    const SocketAddr peer{Ipv4Addr::from_u32(from.address().to_v4().to_uint()), from.port()};
    const AppVisible* visible = known_peers_.get(peer_key(peer));
    if (visible == nullptr) {
        // Not an activity of the flow: it does not hold the flow open.
        env_.diag->log_throttled("direct_udp_unknown_reply_peer",
                                 "tun-udp: drop direct UDP reply from unexpected peer {}; known_peers={}",
                                 peer.to_string(), known_peers_.size());
        co_return true;
    }
    last_activity_ = base::system_clock().now();
    if (first_.activity) first_.activity->store(last_activity_.time_since_epoch().count(), std::memory_order_relaxed);
    tun_win::TunPacket packet(tun_win::build_udp_packet(visible->addr, visible->port, first_.app_addr.ip.v4(),
                                                        first_.app_addr.port, reply));
    if (co_await tun_win::send_tun_packet(env_.tun_tx, std::move(packet)) != rt::SendResult::Ok) {
        env_.counters->tun_udp_replies_dropped.add();
        co_return false;
    }
    env_.counters->data_bytes_received.add(n);
    env_.counters->tun_udp_replies_sent.add();
    co_return true;
}

rt::Task<std::expected<void, std::string>> DirectFlow::run(rt::Receiver<tun_win::TunUdpDatagram>& queue) {
    using Result = std::expected<void, std::string>;
    // The application's datagrams and the replies take turns, so neither starves the
    // other; parking consumes nothing.
    rt::FirstReady ready(rt::Fairness::AfterLast);
    rt::ChannelSource datagrams(queue);
    // An idle flow holds no receive buffer: a readable socket is received from into the
    // loop's shared one, and the reply is copied into its packet before the flow waits.
    asio::ip::udp::endpoint from;
    std::optional<rt::ReceivedDatagram> reply;
    std::span<std::uint8_t> buf;
    rt::FnSource replies{[&] {
                             buf = rt::loop_receive_buffer(env_.receive_buffer);
                             reply = rt::try_receive_datagram(*socket_, buf, from);
                             return reply.has_value();
                         },
                         [this]() -> rt::Task<void> {
                             co_await socket_->async_wait(asio::socket_base::wait_read, rt::kAsTuple);
                         }};
    for (;;) {
        const base::MonoTime idle_until = base::saturating_add(last_activity_, env_.timing.idle);
        const auto won = co_await ready.next_until(idle_until, datagrams, replies);
        if (!won) co_return Result{};
        if (*won == 0) {
            auto item = datagrams.take_item();
            if (!item) co_return Result{};  // the queue has ended
            last_activity_ = base::system_clock().now();
            co_await on_datagram(std::move(*item));
            continue;
        }
        const rt::ReceivedDatagram got = *reply;
        if (got.ec) {
#if defined(_WIN32)
            // An unreachable peer reports itself here; the other peers go on.
            if (got.ec == asio::error::connection_reset || got.ec == asio::error::connection_refused) continue;
#endif
            co_return Result(std::unexpected(base::IoError::from_error_code(got.ec).display()));
        }
        if (!got.truncated && !co_await on_reply(from, buf.first(got.len))) co_return Result{};
    }
}

}  // namespace

rt::Task<std::expected<void, std::string>> direct_udp_egress_loop(DirectUdpFirstDatagram first,
                                                                   std::optional<std::string> app,
                                                                   rt::Receiver<tun_win::TunUdpDatagram> queue,
                                                                   DirectUdpEgressEnv env) {
    DirectFlow flow(std::move(first), std::move(app), std::move(env));
    if (auto ended = co_await flow.start()) co_return std::move(*ended);
    co_return co_await flow.run(queue);
}

}  // namespace client::tun
