#include "sorvel/client/tun/direct_game.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include <asio/ip/udp.hpp>
#include <asio/post.hpp>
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

// One socket toward one peer, shared by the flow (which sends) and its reply task.
struct DirectPeerSocket final : BudgetHolder {
    DirectPeerSocket() = default;
    DirectPeerSocket(const DirectPeerSocket&) = delete;
    DirectPeerSocket& operator=(const DirectPeerSocket&) = delete;
    // The descriptor goes before the place does: a place comes free only once its socket
    // is closed.
    ~DirectPeerSocket() override {
        socket.reset();
        leases.clear();
        place.release();
    }

    std::shared_ptr<udp::socket> socket;      // none while it is being bound
    std::vector<DirectRouteLeaseRef> leases;  // the routes stay while the socket is open
    std::optional<unsigned> ifindex;          // the physical interface its datagrams carry, if any
    // Where the application sent its most recent datagram for this peer: replies appear to
    // come from there. Written by the flow under `mu`, read by the reply task under `mu`.
    base::Ipv4Addr visible_addr;
    std::uint16_t visible_port = 0;
    std::atomic<bool> ended{false};
    // Taken around the flow's sends and every close, so the socket is never closed under
    // a send; the reply task's own receive never overlaps a close, which runs on its loop.
    std::mutex mu;
    // Under `mu`: the socket's place in the client's budget, and the loop of its reply task
    // once that has started (a close to make room runs there).
    DescriptorBudget::Place place;
    std::optional<rt::Executor> reply_loop;

    // Under `mu`. The descriptor, the routes and the place go at once; the entry in the
    // flow's map stays until the flow sweeps it out.
    void close_locked() {
        ended = true;
        std::error_code ignored;
        if (socket) socket->close(ignored);  // the port is free again at once
        leases.clear();
        place.release();
    }

    // The flow sends on it no more, and the descriptor goes on its reply task's loop,
    // where its receive is waiting. A socket whose reply task has not started yet is
    // closed by that task when it starts, and one still being bound is given up by its
    // opener.
    void give_up_for_room() override {
        std::lock_guard lk(mu);
        if (ended.exchange(true)) return;
        if (!reply_loop) return;
        asio::post(*reply_loop, [s = std::static_pointer_cast<DirectPeerSocket>(shared_from_this())] {
            std::lock_guard closing(s->mu);
            s->close_locked();
        });
    }
};

namespace {

rt::Task<std::error_code> wait_readable(udp::socket& socket) {
    auto [ec] = co_await socket.async_wait(udp::socket::wait_read, rt::kAsTuple);
    co_return ec;
}

// Whether the system would send to `addr` through the adapter (a private network behind
// the physical gateway): such a peer needs a leased route and the physical interface.
bool via_adapter(const DirectGameEnv& env, base::Ipv4Addr addr) {
    return env.adapter && best_route_is_adapter(addr, *env.adapter);
}

}  // namespace

rt::Task<void> direct_udp_reply_task(std::shared_ptr<DirectPeerSocket> socket, base::SocketAddr peer,
                                     base::SocketAddr app_addr, std::shared_ptr<const DirectGameEnv> env) {
    const rt::Executor loop = co_await asio::this_coro::executor;
    {
        std::lock_guard lk(socket->mu);
        socket->reply_loop = loop;
        if (socket->ended) {  // closed to make room before this task ran
            socket->close_locked();
            co_return;
        }
    }
    udp::socket& sock = *socket->socket;
    tun_win::PacketSender tx = env->tun_tx;
    for (;;) {
        const base::MonoTime deadline = base::saturating_add(socket->last(), env->timing.idle);
        if (base::system_clock().now() >= deadline) break;
        auto ready = co_await rt::with_deadline(wait_readable(sock), deadline);
        if (!ready) continue;  // the deadline: a send may have moved it on
        if (*ready) break;     // closed to make room, or a real error
        udp::endpoint from;
        const auto got = rt::try_receive_datagram(sock, rt::loop_receive_buffer(env->receive_buffer), from);
        if (!got) continue;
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
                                                            app_addr.port,
                                                            rt::loop_receive_buffer(env->receive_buffer).first(n)));
        if (co_await tun_win::send_tun_packet(tx, std::move(packet)) == rt::SendResult::Closed) {
            env->counters->tun_udp_replies_dropped.add();
            break;
        }
        env->counters->data_bytes_received.add(n);
        env->counters->tun_udp_replies_sent.add();
    }
    std::lock_guard lk(socket->mu);
    socket->close_locked();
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

bool DirectUdpFlows::has_live_socket(const base::SocketAddr& peer) const {
    bool live = false;
    peers_.for_each([&](const base::SocketAddr& a, const Peer& p) { live = live || (a == peer && !p.socket->ended); });
    return live;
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

rt::Task<std::expected<void, DirectUdpError>> DirectUdpFlows::open_direct_udp_flow(
    const base::TargetAddr& target, std::uint16_t port, std::span<const std::uint8_t> payload,
    base::Ipv4Addr orig_dst_addr, std::uint16_t orig_dst_port, base::SocketAddr app_addr) {
    auto resolved = co_await resolve(target, port);
    if (!resolved) co_return std::unexpected(DirectUdpError{std::move(resolved.error())});
    const base::SocketAddr peer = *resolved;
    if (!is_safe_direct_udp_peer(peer, env_->adapter)) {
        env_->err(fmt::format("tun-udp: drop unsafe direct UDP target {}; never tunneling it\n",
                              base::fmt_target(target, port)));
        co_return std::expected<void, DirectUdpError>{};
    }

    Peer* entry = peers_.get(peer);
    if (entry != nullptr && entry->socket->ended) {
        // Closed since (idle, or to make room): a new one is bound below.
        peers_.erase(peer);
        entry = nullptr;
    }
    if (entry == nullptr) {
        auto socket = std::make_shared<DirectPeerSocket>();
        socket->touch();
        // The place is taken before the descriptor: at the bound the least recently active
        // socket of any flow is closed first. Every road out of here gives it back with
        // `socket`.
        auto taken = co_await env_->sockets->take(socket, rt::deadline_after(env_->timing.place_wait));
        if (!taken)
            co_return std::unexpected(DirectUdpError{fmt::format("no direct UDP socket came free within {} ms",
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      env_->timing.place_wait)
                                                      .count())});
        DescriptorBudget::Place place = std::move(*taken);
        const bool adapter_route = via_adapter(*env_, peer.ip.v4());
        auto binding = co_await bind_direct_udp_socket(env_->leases, peer, env_->gateway, app_addr.port, env_->err,
                                                       adapter_route);
        if (!binding) co_return std::unexpected(std::move(binding.error()));
        {
            std::lock_guard lk(socket->mu);
            socket->place = std::move(place);
            socket->socket = std::move(binding->socket);
            socket->leases = std::move(binding->leases);
            if (socket->ended) {  // its place went to another peer meanwhile
                socket->close_locked();
                co_return std::unexpected(
                    DirectUdpError{base::IoError::from_error_code(asio::error::operation_aborted).display()});
            }
        }
        if (adapter_route && env_->physical) socket->ifindex = env_->physical->index;
        socket->visible_addr = orig_dst_addr;
        socket->visible_port = orig_dst_port;
        // Set before the reply task shares the socket: the flow's sends then never wait,
        // and the socket's mode no longer changes while both use it.
        std::error_code nb;
        socket->socket->non_blocking(true, nb);
        if (peers_.size() >= sweep_at_) {
            peers_.erase_if([](const base::SocketAddr&, const Peer& p) { return p.socket->ended.load(); });
            sweep_at_ = std::max(kDirectSweepFloor, 2 * peers_.size());
        }
        const auto ex = co_await asio::this_coro::executor;
        Peer made{socket, std::make_unique<rt::TaskSet<void>>(ex)};
        made.reply_task->spawn(direct_udp_reply_task(socket, peer, app_addr, env_));
        entry = &peers_.put(peer, std::move(made));
    }

    // A route given up to make room in the lease table is asked for again before the
    // datagram goes: without it the datagram would follow the system's own routes (into
    // the adapter).
    const std::shared_ptr<DirectPeerSocket> shared = entry->socket;
    DirectPeerSocket& s = *shared;
    bool renew = false;
    {
        std::lock_guard lk(s.mu);
        renew = std::ranges::any_of(s.leases, [](const DirectRouteLeaseRef& l) { return l->given_up(); });
    }
    if (renew) {
        auto lease = co_await env_->leases->ensure_direct_udp_route(peer, env_->gateway, via_adapter(*env_, peer.ip.v4()));
        if (!lease) co_return std::unexpected(std::move(lease.error()));
        std::vector<DirectRouteLeaseRef> old;
        std::lock_guard lk(s.mu);
        old.swap(s.leases);
        if (*lease && !s.ended) s.leases.push_back(std::move(**lease));
    }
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
            if (!ec)
                for (const auto& lease : s.leases) lease->touch();
        }
    }
    if (ec) {
        const std::string text = base::IoError::from_error_code(ec).display();
        peers_.erase(peer);
        co_return std::unexpected(DirectUdpError{text});
    }
    s.touch();
    env_->counters->data_bytes_sent.add(payload.size());
    co_return std::expected<void, DirectUdpError>{};
}

rt::Task<void> game_direct_reply_task(std::shared_ptr<udp::socket> socket, std::shared_ptr<FallbackPeers> peers,
                                      base::SocketAddr app_addr, std::shared_ptr<const DirectGameEnv> env,
                                      rt::Sender<base::SocketAddr> direct_ok) {
    tun_win::PacketSender tx = env->tun_tx;
    for (;;) {
        if (co_await wait_readable(*socket)) co_return;
        udp::endpoint from;
        const auto got = rt::try_receive_datagram(*socket, rt::loop_receive_buffer(env->receive_buffer), from);
        if (!got) continue;
        if (got->ec) co_return;
        if (got->truncated) continue;  // never written into the adapter cut short
        const std::size_t n = got->len;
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
                                                            app_addr.port,
                                                            rt::loop_receive_buffer(env->receive_buffer).first(n)));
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
        // The socket is one more descriptor of the flow's own: its place is taken first,
        // and comes back only once the last holder of the socket (the reply task, as it
        // unwinds) has closed it.
        auto place = std::make_shared<DescriptorBudget::Place>();
        if (env->take_flow_place) {
            auto taken = co_await env->take_flow_place();
            if (!taken) co_return std::unexpected(std::string("no descriptor place came free for the fallback socket"));
            *place = std::move(*taken);
        }
        auto binding = co_await bind_direct_udp_socket(env->leases, peer, env->gateway, app_addr.port, env->err,
                                                       adapter_route);
        if (!binding) co_return std::unexpected(std::move(binding.error().text));
        std::error_code ec;
        const auto local = binding->socket->local_endpoint(ec);
        if (!ec) binding->socket->non_blocking(true, ec);  // as for the per-peer sockets
        if (ec) co_return std::unexpected(base::IoError::from_error_code(ec).display());
        auto fallback = std::make_unique<GameDirectFallback>(env->map_capacity);
        udp::socket* const raw = binding->socket.get();
        auto close_then_give_back = [bound = std::move(binding->socket), place](udp::socket*) mutable {
            bound.reset();
            place->release();
        };
        fallback->socket = std::shared_ptr<udp::socket>(raw, std::move(close_then_give_back));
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
    } else if (const auto* known = slot->routed.get(peer.ip.v4());
               known == nullptr || (known->lease && (*known->lease)->given_up())) {
        // A new address, or one whose route was given up to make room in the lease table.
        auto lease = co_await env->leases->ensure_direct_udp_route(peer, env->gateway, adapter_route);
        if (!lease) {
            slot->routed.erase(peer.ip.v4());
            co_return std::unexpected(std::move(lease.error().text));
        }
        slot->routed.put(peer.ip.v4(), GameDirectFallback::Routed{std::move(*lease), adapter_route && env->physical});
    }
    {
        std::lock_guard lk(slot->peers->mu);
        slot->peers->map.put(peer, {orig_dst_addr, orig_dst_port});
    }
    std::optional<unsigned> ifindex;
    const auto* routed = slot->routed.get(peer.ip.v4());
    if (routed && routed->pinned) ifindex = env->physical->index;
    if (const std::error_code ec = send_direct_datagram(*slot->socket, peer, payload, ifindex))
        co_return std::unexpected(base::IoError::from_error_code(ec).display());
    if (routed && routed->lease) (*routed->lease)->touch();
    env->counters->data_bytes_sent.add(payload.size());
    co_return std::expected<void, std::string>{};
}

}  // namespace client::tun
