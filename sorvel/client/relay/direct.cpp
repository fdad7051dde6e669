#include "sorvel/client/relay/direct.hpp"

#include <cstring>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include "base/target_addr.hpp"
#include "base/asio_net.hpp"
#include "rt/blocking.hpp"
#include "rt/socket_io.hpp"
#include "rt/time.hpp"
#include "sorvel/client/relay/legs.hpp"
#include "sorvel/client/relay/own_addr.hpp"

#if defined(_WIN32)
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <sys/socket.h>
#endif

namespace client::relay {

namespace {

using asio::ip::tcp;

std::optional<base::SocketAddr> from_sockaddr(const sockaddr* sa) {
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        base::Ipv4Addr a;
        std::memcpy(a.octets.data(), &in->sin_addr, 4);
        return base::SocketAddr{a, ntohs(in->sin_port)};
    }
    if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        base::Ipv6Addr a;
        std::memcpy(a.octets.data(), &in6->sin6_addr, 16);
        return base::SocketAddr{a, ntohs(in6->sin6_port)};
    }
    return std::nullopt;
}

// One connect attempt to an IPv4 address, with Nagle off.
rt::Task<std::expected<tcp::socket, base::IoError>> connect_v4(base::SocketAddr addr) {
    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    auto [ec] = co_await sock.async_connect(base::to_endpoint<tcp>(addr), rt::kAsTuple);
    rt::throw_if_aborted(ec);
    if (ec) co_return std::unexpected(base::IoError::from_error_code(ec));
    co_return std::move(sock);
}

// The two kinds of connection a direct copy joins: a socket, or a connection captured
// from the TUN device.
rt::Task<rt::ReadResult> leg_read(tcp::socket& s, std::span<std::uint8_t> buf) { return rt::read_some(s, buf); }
rt::Task<rt::ReadResult> leg_read(TunTcpStream& s, std::span<std::uint8_t> buf) { return s.poll_read(buf); }
rt::Task<rt::IoResult> leg_write(tcp::socket& s, std::span<const std::uint8_t> data) { return rt::write_all(s, data); }
rt::Task<rt::IoResult> leg_write(TunTcpStream& s, std::span<const std::uint8_t> data) { return s.write(data); }
void leg_shutdown(tcp::socket& s) { (void)rt::shutdown_write(s); }
void leg_shutdown(TunTcpStream& s) { s.shutdown(); }

// What the two directions of a copy share with each other and the watch over a
// half-closed connection gone quiet. All three run on the calling task's strand.
struct CopyState {
    CopyActivity activity;
    int legs_done = 0;
};

// A direction that has finished while the other has too stops the whole copy, which ends
// the watch; until then it leaves the other direction and the watch running.
LegEnd leg_finished(CopyState& st) { return ++st.legs_done == 2 ? LegEnd::stop() : LegEnd::done(); }

// Copies src -> dst through an 8 KiB buffer until end of input, then half-closes dst.
// When the source resets and `reset_dst` is given, it is set: the destination is then closed
// with a reset once both legs have ended.
template <class Src, class Dst>
rt::Task<LegEnd> copy_leg(Src& src, Dst& dst, std::uint64_t& total, bool* reset_dst, CopyState& st) {
    std::vector<std::uint8_t> buf(kDirectRelayBuffer);
    for (;;) {
        auto n = co_await leg_read(src, buf);
        if (!n) {
            if (reset_dst != nullptr && n.error().kind() == base::IoErrorKind::ConnectionReset) *reset_dst = true;
            co_return LegEnd::fail(std::move(n.error()));
        }
        if (*n == 0) {
            st.activity.finished_one_way();
            leg_shutdown(dst);
            co_return leg_finished(st);
        }
        st.activity.moved();
        auto w = co_await leg_write(dst, std::span<const std::uint8_t>(buf.data(), *n));
        if (!w) co_return LegEnd::fail(std::move(w.error()));
        st.activity.moved();  // a slow reader took the bytes: they moved
        total += *n;
    }
}

// Both directions until each reached end of input; the totals are counted only after a
// copy without an error. A target that resets is passed on to a socket client as a reset,
// not as a clean end; a captured connection gets its endpoint's RST instead. A connection
// stopped for sitting half-closed and quiet is reset on both sides: each side still waits
// for something that will not come.
template <class Client>
rt::Task<RelayResult> copy_both_ways(Client& client, tcp::socket& target, diag::TransportCounters& counters,
                                     const DirectTiming& timing) {
    std::uint64_t up = 0;
    std::uint64_t down = 0;
    bool reset_client = false;
    CopyState st;
    auto end = co_await run_legs(copy_leg(client, target, up, nullptr, st),
                                 copy_leg(target, client, down, &reset_client, st),
                                 watch_half_closed(st.activity, timing.half_closed_idle));
    const bool quiet = end.is_stop() && end.reason == kHalfClosedQuiet;
    if (quiet) rt::close_with_reset(target);
    if constexpr (std::is_same_v<Client, tcp::socket>) {
        if (reset_client || quiet) rt::close_with_reset(client);
    } else {
        // A target's reset, a quiet half-closed connection or any other failure of the copy
        // reaches the application as RST, never as a clean end.
        if (reset_client || quiet || end.error) client.abort();
    }
    if (end.error) co_return std::unexpected(std::move(*end.error));
    counters.data_bytes_sent.add(up);
    counters.data_bytes_received.add(down);
    co_return RelayResult{};
}

}  // namespace

rt::Task<LegEnd> watch_half_closed(const CopyActivity& activity, base::Nanos idle) {
    for (;;) {
        if (!activity.fin_seen) {
            co_await rt::sleep(idle);
            continue;
        }
        const base::MonoTime quiet_until = base::saturating_add(activity.last_active, idle);
        if (base::MonoClock::now() >= quiet_until) co_return LegEnd::stop(kHalfClosedQuiet);
        co_await rt::sleep_until(quiet_until);
    }
}

std::expected<std::vector<base::SocketAddr>, base::IoError> system_resolve(const std::string& host,
                                                                           std::uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    const std::string service = std::to_string(port);
    const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (rc != 0) {
        return std::unexpected(base::IoError::custom(
            base::IoErrorKind::Uncategorized, std::string("failed to lookup address information: ") + gai_strerror(rc)));
    }
    std::vector<base::SocketAddr> out;
    for (const addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
        if (auto a = from_sockaddr(ai->ai_addr)) out.push_back(*a);
    }
    ::freeaddrinfo(res);
    return out;
}

rt::Task<std::expected<tcp::socket, base::BoxError>> direct_connect(base::TargetAddr target, std::uint16_t port,
                                                                    DirectResolver resolver,
                                                                    std::optional<base::SocketAddr> listener) {
    // Checked on every address right before it is connected to, names included (localhost).
    const auto is_listener = [&](const base::SocketAddr& a) { return listener && reaches_listener(*listener, a); };
    std::optional<tcp::socket> conn;
    if (target.is_ipv6()) {
        co_return std::unexpected(base::BoxError::msg("IPv6 direct target is disabled in TAVO IPv4-only mode"));
    }
    if (target.is_ipv4()) {
        const base::SocketAddr addr{target.as_ipv4(), port};
        if (is_listener(addr)) co_return std::unexpected(base::BoxError(OwnListenerTarget{addr}));
        auto c = co_await connect_v4(addr);
        if (!c) co_return std::unexpected(base::BoxError(std::move(c.error())));
        conn.emplace(std::move(*c));
    } else {
        auto lookup = [resolver = std::move(resolver), host = target.as_domain(), port] {
            return resolver ? resolver(host, port) : system_resolve(host, port);
        };
        auto addrs = co_await rt::blocking(std::move(lookup));
        if (!addrs) co_return std::unexpected(base::BoxError(std::move(addrs.error())));
        std::optional<base::IoError> last;
        for (const auto& a : *addrs) {
            if (!a.ip.is_v4()) continue;
            if (is_listener(a)) co_return std::unexpected(base::BoxError(OwnListenerTarget{a}));
            auto c = co_await connect_v4(a);
            if (c) {
                conn.emplace(std::move(*c));
                break;
            }
            last = std::move(c.error());
        }
        if (!conn) {
            if (!last) co_return std::unexpected(base::BoxError::msg("no IPv4 addresses resolved"));
            co_return std::unexpected(base::BoxError(std::move(*last)));
        }
    }
    std::error_code ec;
    conn->set_option(tcp::no_delay(true), ec);
    if (ec) co_return std::unexpected(base::BoxError(base::IoError::from_error_code(ec)));
    co_return std::move(*conn);
}

rt::Task<RelayResult> direct_relay(tcp::socket client, tcp::socket target, std::vector<std::uint8_t> initial,
                                   diag::TransportCounters& counters, DirectTiming timing) {
    if (!initial.empty()) {
        auto w = co_await rt::write_all(target, initial);
        if (!w) co_return std::unexpected(base::BoxError(std::move(w.error())));
        counters.data_bytes_sent.add(initial.size());
    }
    co_return co_await copy_both_ways(client, target, counters, timing);
}

rt::Task<RelayResult> direct_relay(std::unique_ptr<TunTcpStream> client, tcp::socket target,
                                   diag::TransportCounters& counters, DirectTiming timing) {
    co_return co_await copy_both_ways(*client, target, counters, timing);
}

rt::Task<RelayResult> direct_connect_relay(tcp::socket client, std::vector<std::uint8_t> initial,
                                           base::TargetAddr target, std::uint16_t port, DirectResolver resolver,
                                           diag::TransportCounters& counters, DirectTiming timing) {
    auto conn = co_await direct_connect(std::move(target), port, std::move(resolver));
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    co_return co_await direct_relay(std::move(client), std::move(*conn), std::move(initial), counters, timing);
}

}  // namespace client::relay
