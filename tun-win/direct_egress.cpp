/*
 * Connects to IPv4 targets through the physical gateway instead of the TUN adapter, and resolves
 * names for that with its own small DNS client. A domain goes through direct_dns_lookup and its
 * addresses are then tried in turn with direct_egress_connect; a literal address goes there
 * directly. Both coroutines take a share of a host route where the address needs one, hand the
 * socket work to a blocking job through run_job, and give the route back after success, failure or
 * abort. The platform block at the top defines the same helper names for Windows and POSIX, so
 * that the jobs are written only once.
 */
#include "tun-win/direct_egress.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#endif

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
#include "rt/blocking.hpp"

namespace tun_win {
namespace {

using base::BoxError;
using base::IoError;
using base::IoErrorKind;
using base::Ipv4Addr;

constexpr std::string_view kIpv4Only = "direct egress supports IPv4 targets only";
// A longer reply arrives cut to this size. If the cut falls within the answers, the parser's
// length checks refuse the reply.
constexpr std::size_t kReplyBuffer = 1500;

IoError invalid_data(std::string text) { return IoError::custom(IoErrorKind::InvalidData, std::move(text)); }

// Port and address are turned from host to network order here, so callers pass plain numbers.
sockaddr_in to_sockaddr(Ipv4Addr ip, std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(ip.to_u32());
    return sa;
}

using Native = ConnectedSocket::Native;

#if defined(_WIN32)

int last_socket_error() { return ::WSAGetLastError(); }
void close_socket(Native s) { ::closesocket(s); }

// Overlapped, so that the connected socket can join the I/O completion port behind asio;
// never inherited by the processes the client starts.
Native open_socket(int type, int protocol) {
    return ::WSASocketW(AF_INET, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
}

// Nothing binds the socket to an interface: Windows sends by the strong host model, so
// once the connect has taken the physical interface's address, the connection's packets
// leave by that interface even after the target's route is gone.
std::expected<void, IoError> bind_to_gateway_interface(Native, Ipv4Addr) { return {}; }

std::expected<void, IoError> set_non_blocking(Native s) {
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) return std::unexpected(IoError::from_os(::WSAGetLastError()));
    return {};
}

std::expected<void, IoError> set_send_timeout(Native s, base::Nanos d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // Windows takes whole milliseconds and reads 0 as no limit at all, so a duration such as 0.4
    // ms, which truncates to 0, is raised to 1.
    const DWORD limit = static_cast<DWORD>(std::clamp<std::int64_t>(ms, 1, std::numeric_limits<DWORD>::max()));
    if (::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit), sizeof limit) != 0)
        return std::unexpected(IoError::from_os(::WSAGetLastError()));
    return {};
}

// 1 when a datagram (or an error) waits, 0 when `ms` passed, -1 on failure.
int wait_readable(Native s, int ms) {
    WSAPOLLFD p{};
    p.fd = s;
    p.events = POLLRDNORM;
    return ::WSAPoll(&p, 1, ms);
}

bool send_query(Native s, std::span<const std::uint8_t> query) {
    return ::send(s, reinterpret_cast<const char*>(query.data()), static_cast<int>(query.size()), 0) >= 0;
}

// The shared receive loop compares against these two names and so needs no platform code of its
// own.
constexpr int kInterrupted = WSAEINTR;
constexpr int kNoReplyYet = WSAEWOULDBLOCK;

// One datagram of the connected socket, or -1. The wait said one is there, so the
// blocking receive returns at once. A datagram longer than the buffer arrives cut to it,
// as on POSIX; the peer's port-unreachable is the refusal POSIX reports, not a reset.
std::int64_t receive_one(Native s, std::span<std::uint8_t> buf, int& error) {
    const int n = ::recv(s, reinterpret_cast<char*>(buf.data()), static_cast<int>(buf.size()), 0);
    if (n >= 0) return n;
    error = ::WSAGetLastError();
    if (error == WSAEMSGSIZE) return static_cast<std::int64_t>(buf.size());
    if (error == WSAECONNRESET) error = WSAECONNREFUSED;
    return -1;
}

#else

int last_socket_error() { return errno; }
void close_socket(Native s) { ::close(s); }

// SOCK_CLOEXEC closes the descriptor in any program started later, so a child process does not
// keep the connection open.
Native open_socket(int type, int protocol) { return ::socket(AF_INET, type | SOCK_CLOEXEC, protocol); }

Ipv4Addr from_in_addr(const sockaddr* sa) {
    return Ipv4Addr::from_u32(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr));
}

// Lists IPv4 addresses rather than interfaces: one with two addresses appears twice. A failed
// query gives an empty list, which the caller then reports as no interface reaching the gateway.
std::vector<InterfaceAddress> system_interfaces() {
    std::vector<InterfaceAddress> out;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return out;
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        // An interface can come without an address, so the null tests have to stand before the
        // family is read.
        if (i->ifa_addr == nullptr || i->ifa_netmask == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        out.push_back({i->ifa_name, from_in_addr(i->ifa_addr), from_in_addr(i->ifa_netmask), (i->ifa_flags & IFF_UP) != 0});
    }
    ::freeifaddrs(list);
    return out;
}

#ifdef __linux__
IoError no_interface(Ipv4Addr gateway) {
    return IoError::custom(IoErrorKind::NotFound, fmt::format("no interface reaches the gateway {}", gateway.to_string()));
}
#endif

// Keeps the socket on the physical interface whatever the routing table says later.
std::expected<void, IoError> bind_to_gateway_interface([[maybe_unused]] Native fd, [[maybe_unused]] Ipv4Addr gateway) {
#ifdef __linux__
    // The list is read anew for each socket, so an address or interface that changed since the
    // last connection is taken into account.
    const auto interfaces = system_interfaces();
    const auto name = interface_reaching(interfaces, gateway);
    if (!name) return std::unexpected(no_interface(gateway));
    // The name's length is passed along, so no terminator is needed. A refusal by the system fails
    // the whole job; the socket is not used unbound.
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, name->c_str(), static_cast<socklen_t>(name->size())) != 0)
        return std::unexpected(IoError::from_os(errno));
#endif
    return {};
}

std::expected<void, IoError> set_non_blocking(Native fd) {
    // The present flags are read first so that O_NONBLOCK is added to them and does not replace
    // them.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return std::unexpected(IoError::from_os(errno));
    return {};
}

std::expected<void, IoError> set_send_timeout(Native fd, base::Nanos d) {
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
    // Splits the time into seconds and the rest: 2,500,000 microseconds become 2 s and 500,000 us.
    const timeval limit{static_cast<time_t>(us / 1'000'000), static_cast<suseconds_t>(us % 1'000'000)};
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0)
        return std::unexpected(IoError::from_os(errno));
    return {};
}

int wait_readable(Native fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms);
}

bool send_query(Native fd, std::span<const std::uint8_t> query) {
    return ::send(fd, query.data(), query.size(), 0) >= 0;
}

constexpr int kInterrupted = EINTR;
constexpr int kNoReplyYet = EAGAIN;

std::int64_t receive_one(Native fd, std::span<std::uint8_t> buf, int& error) {
    // Poll can announce a datagram that the kernel then drops, for instance over a bad checksum.
    // Without MSG_DONTWAIT the receive could block past the caller's deadline; with it the caller
    // just waits again.
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) return n;
    error = errno;
    // POSIX allows the two codes to differ, and folding them lets callers test kNoReplyYet alone.
    if (error == EWOULDBLOCK) error = EAGAIN;
    return -1;
}

#endif

// A job's result as the waiting task sees it. A job that threw did not run to its end:
// the runtime's description of the failure becomes the error. Aborts go on up.
template <class F>
auto run_job(F fn) -> rt::Task<std::expected<typename std::invoke_result_t<F&>::value_type, BoxError>> {
    std::exception_ptr failed;
    try {
        auto r = co_await rt::blocking(std::move(fn));
        // The job ran to its end but returned an error of its own, which is passed on with its
        // kind intact.
        if (!r) co_return std::unexpected(BoxError(std::move(r.error())));
        co_return std::move(*r);
    } catch (...) {
        failed = std::current_exception();
    }
    // An abort must reach the callers as an exception, since they give their route back on that
    // path. Any other exception becomes an ordinary error value.
    if (rt::is_aborted(failed)) std::rethrow_exception(failed);
    co_return std::unexpected(BoxError::msg(rt::exception_text(failed)));
}

// Takes the guard by value so that the coroutine's own frame keeps it alive until the release has
// finished.
rt::Task<void> give_back(RouteGuard guard) { co_await guard.release(); }

// Gives a route back after the task holding it was aborted: its waits are over, so the
// release runs as a task of its own.
void give_back_later(const rt::Executor& ex, std::optional<RouteGuard>& guard) {
    // Moving out of the guard leaves the optional engaged, so it is emptied afterwards and the
    // caller cannot release the same share twice.
    if (guard) rt::spawn(ex, give_back(std::move(*guard)));
    guard.reset();
}

// A share of the /32 route to `ip` through the gateway; none when the address is not
// reached through the gateway (loopback, the LAN).
rt::Task<std::expected<std::optional<RouteGuard>, RoutesError>> hold_route(const DirectEgress& egress, Ipv4Addr ip) {
    // An empty optional is a success that needs no route. Callers must tell it from the error case
    // and test the guard before releasing it.
    if (egress.filter.excluded(ip)) co_return std::optional<RouteGuard>{};
    std::string cidr = fmt::format("{}/32", ip.to_string());
    auto guard = co_await add_host_route(egress.registry, std::move(cidr), egress.gateway);
    if (!guard) co_return std::unexpected(std::move(guard.error()));
    co_return std::optional<RouteGuard>(std::move(*guard));
}

// Skips one name from `pos`; pointers end it and are never followed.
std::expected<std::size_t, IoError> skip_name(std::span<const std::uint8_t> data, std::size_t pos) {
    // Returns the position just after the name. With the bytes 3 'w' 'w' 'w' 0 at position 12, the
    // label moves pos to 16 and the zero byte there gives 17. Each further turn moves forward, so
    // the loop ends at the latest with the data.
    for (;;) {
        if (pos >= data.size()) return std::unexpected(invalid_data("truncated DNS name"));
        const std::uint8_t len = data[pos];
        // Both top bits set mark a compression pointer of two bytes. Since only the end of the
        // name matters here, its target is not needed, and pointers that form a circle cannot trap
        // the loop.
        if (len >= 192) {
            if (pos + 1 >= data.size()) return std::unexpected(invalid_data("truncated DNS pointer"));
            return pos + 2;
        }
        if (len == 0) return pos + 1;
        // Pointers have been handled above, so this refuses the values 64 to 191, which are
        // neither a plain label length nor a pointer.
        if (len >= 64) return std::unexpected(invalid_data("invalid DNS label"));
        pos += 1 + std::size_t{len};
    }
}

// Reads a big-endian number without a bounds check: the caller must have made sure that at + 1
// lies within the data.
std::uint16_t be16(std::span<const std::uint8_t> d, std::size_t at) {
    return static_cast<std::uint16_t>((d[at] << 8) | d[at + 1]);
}

}  // namespace

ConnectedSocket::~ConnectedSocket() { reset(); }

// Closes the socket held so far before taking the new one, so the object owns at most one. The
// handle passed in must not be the one already held.
void ConnectedSocket::reset(Native fd) {
    if (fd_ != kNone) close_socket(fd_);
    fd_ = fd;
}

// Picks the interface whose subnet contains the gateway, the most specific one if several do. The
// result is a copy of the name and does not depend on the list.
std::optional<std::string> interface_reaching(std::span<const InterfaceAddress> interfaces, Ipv4Addr gateway) {
    const InterfaceAddress* best = nullptr;
    for (const auto& i : interfaces) {
        const std::uint32_t mask = i.mask.to_u32();
        if (!i.up || mask == 0 || ((i.address.to_u32() ^ gateway.to_u32()) & mask) != 0) continue;
        // The number of set bits is the prefix length, so a /24 wins over a /16. On a tie the
        // earlier entry stays.
        if (best == nullptr || std::popcount(mask) > std::popcount(best->mask.to_u32())) best = &i;
    }
    if (best == nullptr) return std::nullopt;
    return best->name;
}

// Writes a query for the IPv4 addresses of one name. For "a.bc" that is 12 header bytes, the name
// as 1 a 2 b c 0 and 4 bytes of type and class, 22 in all. Trailing dots are dropped first, so
// "a.bc." gives the same bytes.
std::expected<std::vector<std::uint8_t>, IoError> build_direct_dns_query(std::string_view name, std::uint16_t id) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    std::vector<std::uint8_t> out;
    base::ByteWriter w(out);
    w.u16be(id);
    w.u16be(0x0100);  // recursion desired
    // One question, followed by zero counts for the answer, authority and additional sections.
    w.u16be(1);
    w.u16be(0);
    w.u16be(0);
    w.u16be(0);
    for (;;) {
        const auto dot = name.find('.');
        const auto label = name.substr(0, dot);
        // An empty name or two dots in a row give an empty label. That must fail, because a zero
        // length byte would end the name early. Lengths above 63 would run into the two bits that
        // mark a pointer.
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

// Collects the IPv4 addresses from the answer section and stops at the first malformed field. The
// response code is not looked at: a reply that carries no address gives an empty list, which
// direct_dns_lookup treats as a failure.
std::expected<std::vector<Ipv4Addr>, IoError> parse_direct_dns_reply(std::span<const std::uint8_t> reply,
                                                                     std::uint16_t id) {
    if (reply.size() < 12) return std::unexpected(invalid_data("short DNS response"));
    // The top bit of the third byte is set in responses, so an echoed query is refused even though
    // its id fits.
    if (be16(reply, 0) != id || (reply[2] & 0x80) == 0) return std::unexpected(invalid_data("mismatched DNS response"));
    const std::uint16_t qdcount = be16(reply, 4);
    const std::uint16_t ancount = be16(reply, 6);
    std::size_t pos = 12;
    for (std::uint16_t q = 0; q < qdcount; ++q) {
        auto end = skip_name(reply, pos);
        if (!end) return std::unexpected(end.error());
        // Tested before the addition, so that the sum cannot wrap round and slip past the bounds
        // check below.
        if (*end > std::numeric_limits<std::size_t>::max() - 4) return std::unexpected(invalid_data("DNS overflow"));
        pos = *end + 4;
        if (pos > reply.size()) return std::unexpected(invalid_data("truncated DNS question"));
    }
    std::vector<Ipv4Addr> out;
    for (std::uint16_t a = 0; a < ancount; ++a) {
        auto end = skip_name(reply, pos);
        if (!end) return std::unexpected(end.error());
        pos = *end;
        // A successful skip_name never returns a position beyond the data, so the subtraction
        // cannot wrap. The ten bytes are type, class, a four-byte lifetime and the data length,
        // which is why the length is read at offset 8.
        if (reply.size() - pos < 10) return std::unexpected(invalid_data("truncated DNS answer"));
        const std::uint16_t type = be16(reply, pos);
        const std::uint16_t klass = be16(reply, pos + 2);
        const std::uint16_t rdlength = be16(reply, pos + 8);
        pos += 10;
        if (reply.size() - pos < rdlength) return std::unexpected(invalid_data("truncated DNS rdata"));
        // Other records, such as the alias that often comes before the addresses, are not errors.
        // They are stepped over by their declared length.
        if (type == 1 && klass == 1 && rdlength == 4)
            out.push_back(Ipv4Addr{{reply[pos], reply[pos + 1], reply[pos + 2], reply[pos + 3]}});
        pos += rdlength;
    }
    return out;
}

// Blocks until the connection stands or fails, so it belongs on a blocking thread. The owner type
// closes the socket on each early return.
std::expected<ConnectedSocket, IoError> direct_connect_job(base::SocketAddr addr, Ipv4Addr gateway) {
    if (!addr.ip.is_v4()) return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, std::string(kIpv4Only)));
    ConnectedSocket sock(open_socket(SOCK_STREAM, IPPROTO_TCP));
    if (!sock.valid()) return std::unexpected(IoError::from_os(last_socket_error()));
    // Has to come before the connect, because the first packet already needs the right interface.
    if (auto bound = bind_to_gateway_interface(sock.get(), gateway); !bound) return std::unexpected(bound.error());
    const sockaddr_in sa = to_sockaddr(addr.ip.v4(), addr.port);
    if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0)
        return std::unexpected(IoError::from_os(last_socket_error()));
    // Switched only now: on a non-blocking socket the connect above would return before the
    // connection stood.
    if (auto nb = set_non_blocking(sock.get()); !nb) return std::unexpected(nb.error());
    return sock;
}

// Sends one query to one resolver and blocks until a reply, an error or the deadline. The id must
// be the one written into the query, since the parser checks the reply against it, and the query
// bytes must stay alive for the whole call.
std::expected<std::vector<Ipv4Addr>, IoError> direct_dns_lookup_job(std::span<const std::uint8_t> query,
                                                                    std::uint16_t id, base::SocketAddr resolver,
                                                                    Ipv4Addr gateway, DirectEgressTiming timing) {
    if (!resolver.ip.is_v4())
        return std::unexpected(IoError::custom(IoErrorKind::InvalidInput, "direct DNS server must be IPv4"));
    const ConnectedSocket fd(open_socket(SOCK_DGRAM, IPPROTO_UDP));  // the owner type closes it too
    if (!fd.valid()) return std::unexpected(IoError::from_os(last_socket_error()));
    if (auto bound = bind_to_gateway_interface(fd.get(), gateway); !bound) return std::unexpected(bound.error());
    // Port 0 lets the system choose the local port.
    const sockaddr_in any = to_sockaddr(Ipv4Addr{}, 0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return std::unexpected(IoError::from_os(last_socket_error()));
    if (auto limited = set_send_timeout(fd.get(), timing.dns_send); !limited) return std::unexpected(limited.error());
    const sockaddr_in to = to_sockaddr(resolver.ip.v4(), resolver.port);
    // Connecting a UDP socket sends nothing. It makes the kernel deliver only datagrams from this
    // resolver and report an unreachable port as an error, so the wait can end before the
    // deadline.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0)
        return std::unexpected(IoError::from_os(last_socket_error()));
    if (!send_query(fd.get(), query)) return std::unexpected(IoError::from_os(last_socket_error()));

    // One wait for the reply: datagrams that do not answer this query do not restart it.
    const auto deadline = std::chrono::steady_clock::now() + timing.dns_reply;
    std::vector<std::uint8_t> buf(kReplyBuffer);
    for (;;) {
        // Rounded up, so a remainder of 0.3 ms still waits 1 ms and is not taken for an expired
        // deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // A timeout is reported with the same code that a receive without data would give.
        if (left.count() <= 0) return std::unexpected(IoError::from_os(kNoReplyYet));
        // The cap keeps the value within an int. A longer deadline just takes several turns, since
        // a wait that ends without data goes back to the top.
        const int ready = wait_readable(fd.get(), static_cast<int>(std::min<std::int64_t>(left.count(), 60'000)));
        if (ready < 0) {
            const int error = last_socket_error();
            if (error == kInterrupted) continue;
            return std::unexpected(IoError::from_os(error));
        }
        if (ready == 0) continue;
        std::fill(buf.begin(), buf.end(), std::uint8_t{0});
        int error = 0;
        const std::int64_t n = receive_one(fd.get(), buf, error);
        if (n < 0) {
            if (error == kInterrupted || error == kNoReplyYet) continue;
            return std::unexpected(IoError::from_os(error));
        }
        const std::span<const std::uint8_t> reply(buf.data(), static_cast<std::size_t>(n));
        // A late or unrelated datagram is dropped and the wait goes on. One that does answer the
        // query ends the lookup, even if parsing it then fails.
        if (!dns::is_reply_to(reply, query)) continue;
        return parse_direct_dns_reply(reply, id);
    }
}

// Asks the resolvers one after another and returns the first answer that holds an address.
// Otherwise the error of the last resolver tried is returned. The shared pointer and the name are
// taken by value so that both outlive every suspension.
rt::Task<std::expected<std::vector<Ipv4Addr>, BoxError>> direct_dns_lookup(std::shared_ptr<const DirectEgress> egress,
                                                                            std::string name) {
    // A name that cannot be written fails the same way at every resolver: no route is
    // taken for it.
    if (auto bad = build_direct_dns_query(name, 0); !bad) co_return std::unexpected(BoxError(std::move(bad.error())));
    // A public resolver cannot answer a local name, and asking would tell it what the
    // local network holds.
    const bool local = dns::is_local_name(name);
    if (local && egress->local_resolvers.empty())
        co_return std::unexpected(BoxError::msg(
            fmt::format("no resolver for the local name `{}`: only a configured `[dns] upstream_direct` that is not a "
                        "built-in public resolver is asked",
                        name)));
    const auto ex = co_await asio::this_coro::executor;
    std::optional<BoxError> last_error;
    for (const base::SocketAddr& resolver : local ? egress->local_resolvers : egress->resolvers) {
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
        // The result is used below without a test: this name has passed the same check at the top,
        // and the id has no influence on success.
        auto query = build_direct_dns_query(name, id);
        // The job owns the query and copies the rest, so it borrows nothing from this coroutine
        // while it runs elsewhere.
        auto job = [query = std::move(*query), id, resolver, gateway = egress->gateway, timing = egress->timing] {
            return direct_dns_lookup_job(query, id, resolver, gateway, timing);
        };
        std::optional<std::expected<std::vector<Ipv4Addr>, BoxError>> answer;
        std::exception_ptr aborted;
        try {
            answer.emplace(co_await run_job(std::move(job)));
        } catch (...) {
            // Ordinary failures come back from run_job as values, so this path is for aborts. The
            // exception is kept until the route has been handed to a task of its own.
            aborted = std::current_exception();
        }
        if (aborted) {
            give_back_later(ex, guard);
            std::rethrow_exception(aborted);
        }
        // Released before the answer is examined, so that no path below, whether to the next
        // resolver or out of the function, still holds the route.
        if (guard) co_await guard->release();
        if (!*answer) {
            last_error = std::move(answer->error());
            continue;
        }
        // A well-formed reply without addresses counts as a failure too, and the next resolver
        // gets its turn.
        if ((*answer)->empty()) {
            last_error = IoError::custom(IoErrorKind::NotFound, "empty DNS answer");
            continue;
        }
        co_return std::move(**answer);
    }
    if (last_error) co_return std::unexpected(std::move(*last_error));
    // Each failed resolver leaves an error behind, so this is reached only when the list was
    // empty.
    co_return std::unexpected(BoxError(IoError::custom(IoErrorKind::NotFound, "no DNS answer")));
}

// Connects to one address and returns a socket tied to the executor of the awaiting task. The
// route is held from before the connect until its result is known.
rt::Task<std::expected<asio::ip::tcp::socket, BoxError>> direct_egress_connect(std::shared_ptr<const DirectEgress> egress,
                                                                               base::SocketAddr addr) {
    if (!addr.ip.is_v4()) co_return std::unexpected(BoxError::msg(std::string(kIpv4Only)));
    const Ipv4Addr ip = addr.ip.v4();
    // Checked before a route is requested, so a refused target leaves the routing table untouched.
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

    // A placeholder that each branch below replaces. Gathering the result here lets all of them
    // pass the one release of the route at the end.
    std::expected<asio::ip::tcp::socket, BoxError> out = std::unexpected(BoxError::msg(""));
    if (*connected) {
        asio::ip::tcp::socket sock(ex);
        std::error_code ec;
        // From here until the assign succeeds no object owns the handle, so the failure branch has
        // to close it by hand. After success the asio socket closes it.
        const Native fd = (*connected)->release();
        sock.assign(asio::ip::tcp::v4(), fd, ec);
        if (ec) {
            close_socket(fd);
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
    // An IPv6 literal is passed on as well and is refused by the IPv4 check in
    // direct_egress_connect.
    if (!target.is_domain()) {
        const base::SocketAddr addr{base::IpAddr(target.is_ipv4() ? base::IpAddr(target.as_ipv4())
                                                                  : base::IpAddr(target.as_ipv6())),
                                    port};
        co_return co_await direct_egress_connect(egress, addr);
    }
    auto addrs = co_await direct_dns_lookup(egress, target.as_domain());
    if (!addrs) co_return std::unexpected(std::move(addrs.error()));
    std::optional<BoxError> last;
    // The addresses are tried strictly in the order of the DNS answer, each with its own route
    // taken and given back. The first connection wins, and if none succeeds only the last error is
    // returned.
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
