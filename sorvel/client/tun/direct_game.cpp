#include "sorvel/client/tun/direct_game.hpp"

#include <atomic>
#include <mutex>

#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "base/asio_net.hpp"
#include "base/target_fmt.hpp"
#include "rt/datagram.hpp"
#include "rt/socket_io.hpp"
#include "rt/time.hpp"
#include "sorvel/client/game/classify.hpp"
#include "tun-win/packet.hpp"

namespace client::tun {

using asio::ip::udp;

struct DirectPeerSocket {
    std::shared_ptr<udp::socket> socket;
    std::vector<DirectRouteLeaseRef> leases;  // the routes stay while the socket lives
    std::optional<unsigned> ifindex;          // the physical interface its datagrams carry, if any
    // Where the application sent its most recent datagram for this peer: replies appear to
    // come from there. Written by the flow under `mu`, read by the reply task under `mu`.
    base::Ipv4Addr visible_addr;
    std::uint16_t visible_port = 0;
    std::atomic<base::Nanos::rep> last_activity{0};
    std::atomic<bool> ended{false};
    // Taken around the flow's sends and the reply task's close, so the socket is never
    // closed under a send; the reply task's own receive never overlaps its close.
    std::mutex mu;

    void touch() {
        last_activity.store(base::system_clock().now().time_since_epoch().count(), std::memory_order_relaxed);
    }
    base::MonoTime last() const { return base::MonoTime(base::Nanos(last_activity.load(std::memory_order_relaxed))); }
};

namespace {

// Whether the system would send to `addr` through the adapter (a private network behind
// the physical gateway): such a peer needs a leased route and the physical interface.
bool via_adapter(const DirectGameEnv& env, base::Ipv4Addr addr) {
    return env.adapter && best_route_is_adapter(addr, *env.adapter);
}

}  // namespace

rt::Task<void> direct_udp_reply_task(std::shared_ptr<DirectPeerSocket> socket, base::SocketAddr peer,
                                     base::SocketAddr app_addr, std::shared_ptr<const DirectGameEnv> env) {
    std::vector<std::uint8_t> buf(env->receive_buffer);
    tun_win::PacketSender tx = env->tun_tx;
    for (;;) {
        const base::MonoTime deadline = base::saturating_add(socket->last(), env->timing.idle);
        if (base::system_clock().now() >= deadline) break;
        udp::endpoint from;
        auto got = co_await rt::with_deadline(rt::receive_datagram(*socket->socket, buf, from), deadline);
        if (!got) continue;  // the deadline: a send may have moved it on
        if (got->ec) break;
        const std::size_t n = got->len;
        if (got->truncated || base::from_endpoint(from) != peer) continue;
        socket->touch();
        base::Ipv4Addr visible_addr;
        std::uint16_t visible_port = 0;
        {
            std::lock_guard lk(socket->mu);
            visible_addr = socket->visible_addr;
            visible_port = socket->visible_port;
        }
        tun_win::TunPacket packet(tun_win::build_udp_packet(visible_addr, visible_port, app_addr.ip.v4(),
                                                            app_addr.port, std::span(buf.data(), n)));
        if (co_await tun_win::send_tun_packet(tx, std::move(packet)) == rt::SendResult::Closed) {
            env->counters->tun_udp_replies_dropped.add();
            break;
        }
        env->counters->data_bytes_received.add(n);
        env->counters->tun_udp_replies_sent.add();
    }
    std::lock_guard lk(socket->mu);
    socket->ended = true;
    std::error_code ignored;
    socket->socket->close(ignored);  // the port is free again at once
}

DirectUdpFlows::DirectUdpFlows(DirectGameEnv env)
    : env_(std::make_shared<const DirectGameEnv>(std::move(env))),
      peers_(env_->map_capacity),
      names_(env_->map_capacity) {}

DirectUdpFlows::~DirectUdpFlows() = default;

std::size_t DirectUdpFlows::live_sockets() const {
    std::size_t n = 0;
    peers_.for_each([&](const base::SocketAddr&, const Peer& p) { n += !p.socket->ended; });
    return n;
}

rt::Task<std::expected<base::SocketAddr, std::string>> DirectUdpFlows::resolve(const base::TargetAddr& target,
                                                                               std::uint16_t port) {
    if (!target.is_domain())
        co_return co_await resolve_direct_udp_target(env_->dns_servers, target, port, env_->dns_timing,
                                                     env_->dns_socket_hook);
    std::pair<std::string, std::uint16_t> key{target.as_domain(), port};
    if (const base::SocketAddr* known = names_.get(key)) co_return *known;
    auto peer = co_await resolve_direct_udp_target(env_->dns_servers, target, port, env_->dns_timing,
                                                   env_->dns_socket_hook);
    if (!peer) co_return peer;
    names_.put(key, *peer);
    co_return peer;
}

rt::Task<std::expected<void, std::string>> DirectUdpFlows::open_direct_udp_flow(
    const base::TargetAddr& target, std::uint16_t port, std::span<const std::uint8_t> payload,
    base::Ipv4Addr orig_dst_addr, std::uint16_t orig_dst_port, base::SocketAddr app_addr) {
    auto resolved = co_await resolve(target, port);
    if (!resolved) co_return std::unexpected(std::move(resolved.error()));
    const base::SocketAddr peer = *resolved;
    if (!is_safe_direct_udp_peer(peer, env_->adapter)) {
        env_->err(fmt::format("tun-udp: drop unsafe direct UDP target {}; never tunneling it\n",
                              base::fmt_target(target, port)));
        co_return std::expected<void, std::string>{};
    }

    Peer* entry = peers_.get(peer);
    if (entry != nullptr && entry->socket->ended) {
        // Its reply task gave up: the socket closes here, before a new one is bound.
        peers_.erase(peer);
        entry = nullptr;
    }
    if (entry == nullptr) {
        const bool adapter_route = via_adapter(*env_, peer.ip.v4());
        auto binding = co_await bind_direct_udp_socket(env_->leases, peer, env_->gateway, app_addr.port, env_->err,
                                                       adapter_route);
        if (!binding) co_return std::unexpected(std::move(binding.error()));
        auto socket = std::make_shared<DirectPeerSocket>();
        socket->socket = std::move(binding->socket);
        if (adapter_route && env_->physical) socket->ifindex = env_->physical->index;
        socket->visible_addr = orig_dst_addr;
        socket->visible_port = orig_dst_port;
        // Set before the reply task shares the socket: the flow's sends then never wait,
        // and the socket's mode no longer changes while both use it.
        std::error_code nb;
        socket->socket->non_blocking(true, nb);
        socket->leases = std::move(binding->leases);
        socket->touch();
        const auto ex = co_await asio::this_coro::executor;
        Peer made{socket, std::make_unique<rt::TaskSet<void>>(ex)};
        made.reply_task->spawn(direct_udp_reply_task(socket, peer, app_addr, env_));
        entry = &peers_.put(peer, std::move(made));
    }

    DirectPeerSocket& s = *entry->socket;
    std::error_code ec;
    {
        std::lock_guard lk(s.mu);
        if (s.ended) {
            ec = asio::error::operation_aborted;  // closed by its reply task just now
        } else {
            // The peer's replies now belong to the address this datagram was sent to.
            s.visible_addr = orig_dst_addr;
            s.visible_port = orig_dst_port;
            ec = send_direct_datagram(*s.socket, peer, payload, s.ifindex);
        }
    }
    if (ec) {
        const std::string text = base::IoError::from_error_code(ec).display();
        peers_.erase(peer);
        co_return std::unexpected(text);
    }
    s.touch();
    env_->counters->data_bytes_sent.add(payload.size());
    co_return std::expected<void, std::string>{};
}

rt::Task<void> game_direct_reply_task(std::shared_ptr<udp::socket> socket, std::shared_ptr<FallbackPeers> peers,
                                      base::SocketAddr app_addr, std::shared_ptr<const DirectGameEnv> env,
                                      rt::Sender<base::SocketAddr> direct_ok) {
    std::vector<std::uint8_t> buf(env->receive_buffer);
    tun_win::PacketSender tx = env->tun_tx;
    for (;;) {
        udp::endpoint from;
        const rt::ReceivedDatagram got = co_await rt::receive_datagram(*socket, buf, from);
        if (got.ec) co_return;
        if (got.truncated) continue;  // never written into the adapter cut short
        const std::size_t n = got.len;
        const base::SocketAddr sender = base::from_endpoint(from);
        std::optional<std::pair<base::Ipv4Addr, std::uint16_t>> visible;
        {
            std::lock_guard lk(peers->mu);
            if (auto* v = peers->map.get(sender)) visible = *v;
        }
        if (!visible) {
            env->diag->log_throttled("game_direct_unknown_reply_peer",
                                     "tun-udp: drop game direct fallback reply from unexpected peer {}",
                                     sender.to_string());
            continue;
        }
        tun_win::TunPacket packet(tun_win::build_udp_packet(visible->first, visible->second, app_addr.ip.v4(),
                                                            app_addr.port, std::span(buf.data(), n)));
        if (co_await tun_win::send_tun_packet(tx, std::move(packet)) == rt::SendResult::Closed) {
            env->counters->tun_udp_replies_dropped.add();
            co_return;
        }
        env->counters->data_bytes_received.add(n);
        env->counters->tun_udp_replies_sent.add();
        if (!direct_ok.is_closed()) co_await direct_ok.send(sender);
    }
}

rt::Task<std::expected<void, std::string>> open_game_direct_fallback_socket(
    std::unique_ptr<GameDirectFallback>& slot, base::SocketAddr peer, std::span<const std::uint8_t> payload,
    base::Ipv4Addr orig_dst_addr, std::uint16_t orig_dst_port, base::SocketAddr app_addr,
    std::shared_ptr<const DirectGameEnv> env, rt::Sender<base::SocketAddr> direct_ok) {
    if (!game::is_public_direct_udp_peer(peer))
        co_return std::unexpected(fmt::format("game direct fallback rejected non-public game peer {}", peer.to_string()));
    const bool adapter_route = via_adapter(*env, peer.ip.v4());
    if (!slot) {
        auto binding = co_await bind_direct_udp_socket(env->leases, peer, env->gateway, app_addr.port, env->err,
                                                       adapter_route);
        if (!binding) co_return std::unexpected(std::move(binding.error()));
        std::error_code ec;
        const auto local = binding->socket->local_endpoint(ec);
        if (!ec) binding->socket->non_blocking(true, ec);  // as for the per-peer sockets
        if (ec) co_return std::unexpected(base::IoError::from_error_code(ec).display());
        auto fallback = std::make_unique<GameDirectFallback>(env->map_capacity);
        fallback->socket = binding->socket;
        fallback->peers = std::make_shared<FallbackPeers>(env->map_capacity);
        std::optional<DirectRouteLeaseRef> first_lease;
        if (!binding->leases.empty()) first_lease = binding->leases.front();
        fallback->routed.put(peer.ip.v4(),
                             GameDirectFallback::Routed{std::move(first_lease), adapter_route && env->physical});
        const auto ex = co_await asio::this_coro::executor;
        fallback->reply_task = std::make_unique<rt::TaskSet<void>>(ex);
        fallback->reply_task->spawn(game_direct_reply_task(fallback->socket, fallback->peers, app_addr, env, direct_ok));
        env->err(fmt::format(
            "tun-udp: game P2P direct fallback socket active: client_local_port={}, first_peer={}, "
            "direct_socket_local={}\n",
            app_addr.port, peer.to_string(), base::from_endpoint(local).to_string()));
        slot = std::move(fallback);
    } else if (!slot->routed.get(peer.ip.v4())) {
        auto lease = co_await env->leases->ensure_direct_udp_route(peer, env->gateway, adapter_route);
        if (!lease) co_return std::unexpected(std::move(lease.error()));
        slot->routed.put(peer.ip.v4(), GameDirectFallback::Routed{std::move(*lease), adapter_route && env->physical});
    }
    {
        std::lock_guard lk(slot->peers->mu);
        slot->peers->map.put(peer, {orig_dst_addr, orig_dst_port});
    }
    std::optional<unsigned> ifindex;
    if (const auto* routed = slot->routed.get(peer.ip.v4()); routed && routed->pinned) ifindex = env->physical->index;
    if (const std::error_code ec = send_direct_datagram(*slot->socket, peer, payload, ifindex))
        co_return std::unexpected(base::IoError::from_error_code(ec).display());
    env->counters->data_bytes_sent.add(payload.size());
    co_return std::expected<void, std::string>{};
}

}  // namespace client::tun
