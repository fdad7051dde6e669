#include "dns/client.hpp"

#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>

#include "base/asio_net.hpp"
#include "base/random.hpp"
#include "dns/bytes.hpp"
#include "dns/wire.hpp"
#include "rt/datagram.hpp"
#include "rt/socket_io.hpp"
#include "rt/time.hpp"
#include "config/resolver_addr.hpp"

namespace dns {
namespace {

using asio::ip::udp;

constexpr std::uint16_t kPublicResolverPort = 53;
constexpr std::size_t kMaxLabelLen = 63;
constexpr std::size_t kMaxNameWireLen = 255;

using bytes::put_u16;
using bytes::read_u16;

base::IoError invalid_data() { return base::IoError::from_kind(base::IoErrorKind::InvalidData); }

void append_unless_present(std::vector<base::SocketAddr>& list, base::SocketAddr addr) {
    if (std::find(list.begin(), list.end(), addr) == list.end()) list.push_back(addr);
}

std::vector<base::SocketAddr> with_public_tail(std::vector<base::SocketAddr> list) {
    for (std::size_t i = 1; i < kPublicResolvers.size(); ++i)
        append_unless_present(list, base::SocketAddr{kPublicResolvers[i], kPublicResolverPort});
    return list;
}

// Validation refuses a text that does not parse, so only an absent one reaches the
// fallback in a run.
std::optional<base::SocketAddr> parse_configured(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return config::parse_resolver_addr(*text);
}

// One query to one server and the wait for its reply. The socket and buffer live only as
// long as this attempt.
rt::Task<ResolveResult> ask_server(base::SocketAddr server, const std::string& name,
                                   std::uint16_t qtype, base::Nanos wait) {
    auto query = build_dns_query(base::random_u16(), name, qtype);
    if (!query) co_return std::unexpected(query.error());

    const auto server_ep = base::to_endpoint<udp>(server);
    udp::socket socket(co_await asio::this_coro::executor);
    std::error_code ec;
    // The unspecified address of the server's own family: an IPv4 socket cannot reach an
    // IPv6 resolver.
    socket.open(server_ep.protocol(), ec);
    if (!ec) socket.bind(udp::endpoint(server_ep.protocol(), 0), ec);
    if (ec) co_return std::unexpected(base::IoError::from_error_code(ec));

    auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(*query), server_ep, rt::kAsTuple);
    (void)sent;
    if (send_ec) co_return std::unexpected(base::IoError::from_error_code(send_ec));

    std::vector<std::uint8_t> buf(kClientReceiveBuffer, 0);
    const auto deadline = rt::deadline_after(wait);
    for (;;) {
        udp::endpoint from;
        auto got = co_await rt::with_deadline(rt::receive_datagram(socket, buf, from), deadline);
        if (!got) co_return std::unexpected(base::IoError::from_kind(base::IoErrorKind::TimedOut));
        if (got->ec) co_return std::unexpected(base::IoError::from_error_code(got->ec));
        if (base::from_endpoint(from) != server) continue;
        const std::span<const std::uint8_t> reply(buf.data(), got->len);
        if (!is_reply_to(reply, *query)) continue;
        // The server's own reply, but only its head arrived: it cannot be read.
        if (got->truncated) co_return std::unexpected(invalid_data());
        auto addrs = read_dns_answers(reply, qtype);
        if (!addrs) co_return addrs;
        if (addrs->empty()) co_return std::unexpected(base::IoError::from_kind(base::IoErrorKind::NotFound));
        co_return addrs;
    }
}

// Owns its copies of the list and the name, so the task outlives the client that made it.
rt::Task<ResolveResult> lookup(std::vector<base::SocketAddr> servers, std::string name,
                               std::uint16_t qtype, DnsClientTiming timing) {
    std::optional<base::IoError> last;
    for (const auto& server : servers) {
        auto r = co_await ask_server(server, name, qtype, timing.per_server);
        if (r) co_return r;
        last = std::move(r.error());
    }
    if (!last) co_return std::unexpected(base::IoError::custom(base::IoErrorKind::Other, "no upstream DNS answered"));
    co_return std::unexpected(std::move(*last));
}

}  // namespace

rt::Task<ResolveResult> UdpDnsClient::resolve(std::string name, std::uint16_t qtype) const {
    return lookup(servers_, std::move(name), qtype, timing_);
}

std::vector<base::SocketAddr> direct_dns_servers(const std::optional<std::string>& configured) {
    std::vector<base::SocketAddr> list;
    if (auto addr = parse_configured(configured)) {
        list.push_back(*addr);
    } else {
        list.push_back(base::SocketAddr{kPublicResolvers[0], kPublicResolverPort});
    }
    return with_public_tail(std::move(list));
}

std::vector<base::SocketAddr> geo_local_dns_servers(const std::optional<std::string>& configured) {
    std::vector<base::SocketAddr> list;
    if (auto addr = parse_configured(configured)) list.push_back(*addr);
    return with_public_tail(std::move(list));
}

std::expected<std::vector<std::uint8_t>, base::IoError> build_dns_query(std::uint16_t id,
                                                                        std::string_view name,
                                                                        std::uint16_t qtype) {
    std::vector<std::uint8_t> out;
    out.reserve(kDnsHeaderLen + name.size() + 6);
    write_dns_header(DnsHeader{.id = id, .flags = kFlagRd, .qdcount = 1}, out);
    std::size_t wire_len = 1;  // the final zero byte
    std::size_t pos = 0;
    while (pos <= name.size()) {
        const std::size_t dot = std::min(name.find('.', pos), name.size());
        const std::string_view label = name.substr(pos, dot - pos);
        pos = dot + 1;
        if (label.empty()) continue;
        if (label.size() > kMaxLabelLen)
            return std::unexpected(
                base::IoError::custom(base::IoErrorKind::InvalidInput, "DNS label longer than 63 bytes"));
        wire_len += label.size() + 1;
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
    }
    if (wire_len > kMaxNameWireLen)
        return std::unexpected(
            base::IoError::custom(base::IoErrorKind::InvalidInput, "DNS name longer than 255 bytes"));
    out.push_back(0);
    put_u16(out, qtype);
    put_u16(out, kClassIn);
    return out;
}

bool is_reply_to(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query) {
    if (reply.size() < kDnsHeaderLen || query.size() < kDnsHeaderLen) return false;
    if (read_u16(reply, 0) != read_u16(query, 0)) return false;
    if ((read_u16(reply, 2) & kFlagQr) == 0) return false;
    if (read_u16(reply, 4) != 1) return false;
    const auto asked = parse_dns_question(query);
    const auto echoed = parse_dns_question(reply);
    return asked && echoed && asked->name == echoed->name && asked->qtype == echoed->qtype &&
           asked->qclass == echoed->qclass;
}

ResolveResult read_dns_answers(std::span<const std::uint8_t> reply, std::uint16_t qtype) {
    const std::size_t n = reply.size();
    if (n < kDnsHeaderLen) return std::unexpected(invalid_data());
    const std::uint16_t ancount = read_u16(reply, 6);
    std::vector<base::IpAddr> addrs;
    if (ancount == 0) return addrs;
    const auto question = parse_dns_question(reply);
    if (!question) return std::unexpected(invalid_data());
    std::size_t pos = question->question_end + 4;
    for (std::uint16_t i = 0; i < ancount; ++i) {
        // Owner name: labels up to a zero byte, or a two-byte compression pointer.
        for (;;) {
            if (pos >= n) return std::unexpected(invalid_data());
            const std::uint8_t len = reply[pos];
            if (len == 0) {
                pos += 1;
                break;
            }
            if (len >= 192) {
                if (n - pos < 2) return std::unexpected(invalid_data());
                pos += 2;
                break;
            }
            if (len >= 64) return std::unexpected(invalid_data());
            pos += 1 + static_cast<std::size_t>(len);
        }
        if (n - pos < 10) return std::unexpected(invalid_data());
        const std::uint16_t type = read_u16(reply, pos);
        const std::uint16_t rdlength = read_u16(reply, pos + 8);
        pos += 10;
        if (n - pos < rdlength) return std::unexpected(invalid_data());
        if (type == qtype && qtype == kTypeA && rdlength == 4) {
            base::Ipv4Addr a;
            std::copy_n(reply.begin() + static_cast<std::ptrdiff_t>(pos), 4, a.octets.begin());
            addrs.emplace_back(a);
        } else if (type == qtype && qtype == kTypeAaaa && rdlength == 16) {
            base::Ipv6Addr a;
            std::copy_n(reply.begin() + static_cast<std::ptrdiff_t>(pos), 16, a.octets.begin());
            addrs.emplace_back(a);
        }
        pos += rdlength;
    }
    return addrs;
}

}  // namespace dns
