#include "tun-win/direct_egress.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <limits>
#include <utility>

#include <fmt/core.h>

#include "base/bytes.hpp"
#include "base/random.hpp"
#include "dns/client.hpp"
#include "platform/posix/unique_fd.hpp"
#include "rt/blocking.hpp"

namespace tun_win {
namespace {

using base::BoxError;
using base::IoError;
using base::IoErrorKind;
using base::Ipv4Addr;

constexpr std::string_view kIpv4Only = "direct egress supports IPv4 targets only";
constexpr std::size_t kReplyBuffer = 1500;

IoError invalid_data(std::string text) { return IoError::custom(IoErrorKind::InvalidData, std::move(text)); }

sockaddr_in to_sockaddr(Ipv4Addr ip, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(ip.to_u32());
    return sa;
}

Ipv4Addr from_in_addr(const sockaddr* sa) {
    return Ipv4Addr::from_u32(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
}

std::vector<InterfaceAddress> system_interfaces() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        out.push_back({i->ifa_name, from_in_addr(i->ifa_addr), from_in_addr(i->ifa_netmask), (i->ifa_flags & IFF_UP) != 0});
    }
    ::freeifaddrs(list);
    return out;
}

// Keeps the socket on the physical interface whatever the routing table says later.
std::expected<void, IoError> bind_to_gateway_interface([[maybe_unused]] int fd, [[maybe_unused]] Ipv4Addr gateway) {
#ifdef __linux__
    const auto interfaces = system_interfaces();
    const auto name = interface_reaching(interfaces, gateway);
    if (!name)
        return std::unexpected(
            IoError::custom(IoErrorKind::NotFound, fmt::format("no interface reaches the gateway {}", gateway.to_string())));
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name->c_str(), static_cast<socklen_t>(name->size())) != 0)
        return std::unexpected(IoError::from_os(errno));
#endif
    return {};
}

timeval to_timeval(base::Nanos d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    return timeval{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
}

// A job's result as the waiting task sees it. A job that threw did not run to its end:
// the runtime's description of the failure becomes the error. Aborts go on up.
template <class F>
auto run_job(F fn) -> rt::Task<std::expected<typename std::invoke_result_t<F&>::value_type, BoxError>> {
    std::exception_ptr failed;
    try {
        auto r = co_await rt::blocking(std::move(fn));
        if (!r) co_return std::unexpected(BoxError(std::move(r.error())));
        co_return std::move(*r);
    } catch (...) {
        failed = std::current_exception();
    }
    if (rt::is_aborted(failed)) std::rethrow_exception(failed);
    co_return std::unexpected(BoxError::msg(rt::exception_text(failed)));
}

rt::Task<void> give_back(RouteGuard guard) { co_await guard.release(); }

// Gives a route back after the task holding it was aborted: its waits are over, so the
// release runs as a task of its own.
void give_back_later(const rt::Executor& ex, std::optional<RouteGuard>& guard) {
    if (guard) rt::spawn(ex, give_back(std::move(*guard)));
    guard.reset();
}

// A share of the /32 route to `ip` through the gateway; none when the address is not
// reached through the gateway (loopback, the LAN).
rt::Task<std::expected<std::optional<RouteGuard>, RoutesError>> hold_route(const DirectEgress& egress, Ipv4Addr ip) {
    if (egress.filter.excluded(ip)) co_return std::optional<RouteGuard>{};
    std::string cidr = fmt::format("{}/32", ip.to_string());
    auto guard = co_await add_host_route(egress.registry, std::move(cidr), egress.gateway);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    co_return std::optional<RouteGuard>(std::move(*guard));
}

// Skips one name from `pos`; pointers end it and are never followed.
std::expected<std::size_t, IoError> skip_name(std::span<const std::uint8_t> data, std::size_t pos) {
    for (;;) {
        if (pos >= data.size()) return std::unexpected(invalid_data("truncated DNS name"));
        const std::uint8_t len = data[pos];
        if (len >= 192) {
            if (pos + 1 >= data.size()) return std::unexpected(invalid_data("truncated DNS pointer"));
            return pos + 2;
        }
        if (len == 0) return pos + 1;
        if (len >= 64) return std::unexpected(invalid_data("invalid DNS label"));
        pos += 1 + std::size_t{len};
    }
}

std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

}  // namespace

ConnectedSocket::~ConnectedSocket() { reset(); }

void ConnectedSocket::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

std::optional<std::string> interface_reaching(std::span<const InterfaceAddress> interfaces, Ipv4Addr gateway) {
    const InterfaceAddress* best = nullptr;
    for (const auto& i : interfaces) {
        const std::uint32_t mask = i.mask.to_u32();
        if (!i.up || mask == 0 || ((i.address.to_u32() ^ gateway.to_u32()) & mask) != 0) continue;
        if (best == nullptr || std::popcount(mask) > std::popcount(best->mask.to_u32())) best = &i;
    }
    if (best == nullptr) return std::nullopt;
    return best->name;
}

std::expected<std::vector<std::uint8_t>, IoError> build_direct_dns_query(std::string_view name, std::uint16_t id) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::vector<std::uint8_t> out;
    base::ByteWriter w(out);
    w.u16be(id);
    w.u16be(0x0100);  // recursion desired
    w.u16be(1);
    w.u16be(0);
    w.u16be(0);
    w.u16be(0);
    for (;;) {
        const auto dot = name.find('.');
        const auto label = name.substr(0, dot);
        if (label.empty() || label.size() > 63)
            return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "invalid DNS label"));
        w.u8(static_cast<std::uint8_t>(label.size()));
        for (const char c : label) w.u8(static_cast<std::uint8_t>(c));
        if (dot == std::string_view::npos) break;
        name.remove_prefix(dot + 1);
    }
    w.u8(0);
    w.u16be(1);  // A
    w.u16be(1);  // IN
    return out;
}

std::expected<std::vector<Ipv4Addr>, IoError> parse_direct_dns_reply(std::span<const std::uint8_t> reply,
                                                                     std::uint16_t id) {
    if (reply.size() < 12) return std::unexpected(invalid_data("short DNS response"));
    if (be16(reply, 0) != id || (reply[2] & 0x80) == 0) return std::unexpected(invalid_data("mismatched DNS response"));
    const std::uint16_t qdcount = be16(reply, 4);
    const std::uint16_t ancount = be16(reply, 6);
    std::size_t pos = 12;
    for (std::uint16_t q = 0; q < qdcount; ++q) {
        auto end = skip_name(reply, pos);
        if (!end) return std::unexpected(end.error());
        if (*end > std::numeric_limits<std::size_t>::max() - 4) return std::unexpected(invalid_data("DNS overflow"));
        pos = *end + 4;
        if (pos > reply.size()) return std::unexpected(invalid_data("truncated DNS question"));
    }
    std::vector<Ipv4Addr> out;
    for (std::uint16_t a = 0; a < ancount; ++a) {
        auto end = skip_name(reply, pos);
        if (!end) return std::unexpected(end.error());
        pos = *end;
        if (reply.size() - pos < 10) return std::unexpected(invalid_data("truncated DNS answer"));
        const std::uint16_t type = be16(reply, pos);
        const std::uint16_t klass = be16(reply, pos + 2);
        const std::uint16_t rdlength = be16(reply, pos + 8);
        pos += 10;
        if (reply.size() - pos < rdlength) return std::unexpected(invalid_data("truncated DNS rdata"));
        if (type == 1 && klass == 1 && rdlength == 4)
            out.push_back(Ipv4Addr{{reply[pos], reply[pos + 1], reply[pos + 2], reply[pos + 3]}});
        pos += rdlength;
    }
    return out;
}

std::expected<ConnectedSocket, IoError> direct_connect_job(base::SocketAddr addr, Ipv4Addr gateway) {
    if (!addr.ip.is_v4()) return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, std::string(kIpv4Only)));
    ConnectedSocket sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) return std::unexpected(IoError::from_os(errno));
    if (auto bound = bind_to_gateway_interface(sock.get(), gateway); !bound) return std::unexpected(bound.error());
    const sockaddr_in sa = to_sockaddr(addr.ip.v4(), addr.port);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        return std::unexpected(IoError::from_os(errno));
    const int flags = ::fcntl(sock.get(), F_GETFL);
    if (flags < 0 || ::fcntl(sock.get(), F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(IoError::from_os(errno));
    return sock;
}

std::expected<std::vector<Ipv4Addr>, IoError> direct_dns_lookup_job(std::span<const std::uint8_t> query,
                                                                    std::uint16_t id, base::SocketAddr resolver,
                                                                    Ipv4Addr gateway, DirectEgressTiming timing) {
    if (!resolver.ip.is_v4())
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "direct DNS server must be IPv4"));
    const platform::posix::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(IoError::from_os(errno));
    if (auto bound = bind_to_gateway_interface(fd.get(), gateway); !bound) return std::unexpected(bound.error());
    const sockaddr_in any = to_sockaddr(Ipv4Addr{}, 0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return std::unexpected(IoError::from_os(errno));
    const timeval send_limit = to_timeval(timing.dns_send);
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit) != 0)
        return std::unexpected(IoError::from_os(errno));
    const sockaddr_in to = to_sockaddr(resolver.ip.v4(), resolver.port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return std::unexpected(IoError::from_os(errno));
    if (::send(fd.get(), query.data(), query.size(), 0) < 0) return std::unexpected(IoError::from_os(errno));

    // One wait for the reply: datagrams that do not answer this query do not restart it.
    const auto deadline = std::chrono::steady_clock::now() + timing.dns_reply;
    std::vector<std::uint8_t> buf(kReplyBuffer);
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::unexpected(IoError::from_os(EAGAIN));
        pollfd p{fd.get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(IoError::from_os(errno));
        }
        if (ready == 0) continue;
        std::fill(buf.begin(), buf.end(), std::uint8_t{0});
        const ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return std::unexpected(IoError::from_os(errno));
        }
        const std::span<const std::uint8_t> reply(buf.data(), static_cast<std::size_t>(n));
        if (!dns::is_reply_to(reply, query)) continue;
        return parse_direct_dns_reply(reply, id);
    }
}

rt::Task<std::expected<std::vector<Ipv4Addr>, BoxError>> direct_dns_lookup(std::shared_ptr<const DirectEgress> egress,
                                                                            std::string name) {
    // A name that cannot be written fails the same way at every resolver: no route is
    // taken for it.
    if (auto bad = build_direct_dns_query(name, 0); !bad) co_return std::unexpected(BoxError(std::move(bad.error())));
    const auto ex = co_await asio::this_coro::executor;
    std::optional<BoxError> last_error;
    for (const base::SocketAddr& resolver : egress->resolvers) {
        if (!resolver.ip.is_v4()) {
            last_error = IoError::custom(IoErrorKind::InvalidInput, "direct DNS server must be IPv4");
            continue;
        }
        auto held = co_await hold_route(*egress, resolver.ip.v4());
        if (!held) {
            last_error = IoError::custom(IoErrorKind::Other, "DNS host route install failed: " + held.error().display());
            continue;
        }
        std::optional<RouteGuard> guard = std::move(*held);
        const std::uint16_t id = base::random_u16();
        auto query = build_direct_dns_query(name, id);
        auto job = [query = std::move(*query), id, resolver, gateway = egress->gateway, timing = egress->timing] {
            return direct_dns_lookup_job(query, id, resolver, gateway, timing);
        };
        std::optional<std::expected<std::vector<Ipv4Addr>, BoxError>> answer;
        std::exception_ptr aborted;
        try {
            answer.emplace(co_await run_job(std::move(job)));
        } catch (...) {
            aborted = std::current_exception();
        }
        if (aborted) {
            give_back_later(ex, guard);
            std::rethrow_exception(aborted);
        }
        if (guard) co_await guard->release();
        if (!*answer) {
            last_error = std::move(answer->error());
            continue;
        }
        if ((*answer)->empty()) {
            last_error = IoError::custom(IoErrorKind::NotFound, "empty DNS answer");
            continue;
        }
        co_return std::move(**answer);
    }
    if (last_error) co_return std::unexpected(std::move(*last_error));
    co_return std::unexpected(BoxError(IoError::custom(IoErrorKind::NotFound, "no DNS answer")));
}

rt::Task<std::expected<asio::ip::tcp::socket, BoxError>> direct_egress_connect(std::shared_ptr<const DirectEgress> egress,
                                                                               base::SocketAddr addr) {
    if (!addr.ip.is_v4()) co_return std::unexpected(BoxError::msg(std::string(kIpv4Only)));
    const Ipv4Addr ip = addr.ip.v4();
    if (egress->filter.reenters_adapter(ip))
        co_return std::unexpected(
            BoxError::msg(fmt::format("direct egress target {} would re-enter the TUN adapter", ip.to_string())));
    auto held = co_await hold_route(*egress, ip);
    if (!held)
        co_return std::unexpected(
            BoxError(IoError::custom(IoErrorKind::Other, "host route install failed: " + held.error().display())));
    std::optional<RouteGuard> guard = std::move(*held);

    const auto ex = co_await asio::this_coro::executor;
    auto job = [addr, gateway = egress->gateway] { return direct_connect_job(addr, gateway); };
    std::optional<std::expected<ConnectedSocket, BoxError>> connected;
    std::exception_ptr aborted;
    try {
        connected.emplace(co_await run_job(std::move(job)));
    } catch (...) {
        aborted = std::current_exception();
    }
    if (aborted) {
        give_back_later(ex, guard);
        std::rethrow_exception(aborted);
    }

    std::expected<asio::ip::tcp::socket, BoxError> out = std::unexpected(BoxError::msg(""));
    if (*connected) {
        asio::ip::tcp::socket sock(ex);
        std::error_code ec;
        const int fd = (*connected)->release();
        sock.assign(asio::ip::tcp::v4(), fd, ec);
        if (ec) {
            ::close(fd);
            out = std::unexpected(BoxError(IoError::from_error_code(ec)));
        } else {
            out = std::move(sock);
        }
    } else {
        out = std::unexpected(std::move(connected->error()));
    }
    // The route was needed only to set the connection up: the socket's binding to the
    // physical interface keeps the established connection off the adapter.
    if (guard) co_await guard->release();
    co_return out;
}

rt::Task<std::expected<asio::ip::tcp::socket, BoxError>> connect_direct_target(std::shared_ptr<const DirectEgress> egress,
                                                                               base::TargetAddr target,
                                                                               std::uint16_t port) {
    if (!target.is_domain()) {
        const base::SocketAddr addr{base::IpAddr(target.is_ipv4() ? base::IpAddr(target.as_ipv4())
                                                                  : base::IpAddr(target.as_ipv6())),
                                    port};
        co_return co_await direct_egress_connect(egress, addr);
    }
    auto addrs = co_await direct_dns_lookup(egress, target.as_domain());
    if (!addrs) co_return std::unexpected(std::move(addrs.error()));
    std::optional<BoxError> last;
    for (const Ipv4Addr a : *addrs) {
        const base::SocketAddr addr{a, port};
        auto conn = co_await direct_egress_connect(egress, addr);
        if (conn) co_return std::move(*conn);
        last = std::move(conn.error());
    }
    if (last) co_return std::unexpected(std::move(*last));
    co_return std::unexpected(BoxError::msg("no addresses resolved"));
}

}  // namespace tun_win
