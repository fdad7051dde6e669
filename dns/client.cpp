/*
 * Resolves a name by walking a server list: each attempt builds a query with a new random id,
 * sends it from a new socket, and reads datagrams until one passes the sender and question checks,
 * an error ends it or the wait runs out. The first server to yield addresses ends the walk;
 * otherwise the last error is returned. A local name has the built-in servers taken off its list
 * before the walk starts. The query builder and the local-name test split names with the same
 * function, so they agree on what a name is.
 */
#include "dns/client.hpp"

#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "base/asio_net.hpp"
#include "base/bytes.hpp"
#include "base/random.hpp"
#include "dns/wire.hpp"
#include "rt/datagram.hpp"
#include "rt/socket_io.hpp"
#include "rt/time.hpp"
#include "config/resolver_addr.hpp"

namespace dns {
namespace {

using asio::ip::udp;

constexpr std::uint16_t kPublicResolverPort = 53;
// The two top bits of a length byte mark a compression pointer, which leaves six bits for the
// length of a label.
constexpr std::size_t kMaxLabelLen = 63;
// Counts the length bytes and the final zero as well, so the longest dotted name has 253
// characters.
constexpr std::size_t kMaxNameWireLen = 255;

base::IoError invalid_data() { return base::IoError::from_kind(base::IoErrorKind::InvalidData); }

void append_unless_present(std::vector<base::SocketAddr>& list, base::SocketAddr addr) {
    if (std::find(list.begin(), list.end(), addr) == list.end()) list.push_back(addr);
}

std::vector<base::SocketAddr> with_builtin_tail(std::vector<base::SocketAddr> list,
                                               const std::vector<base::SocketAddr>& builtin) {
    // Starts at 1 because direct_dns_servers places entry 0 itself and the geo-local list goes
    // without it. An empty `builtin` adds nothing.
    for (std::size_t i = 1; i < builtin.size(); ++i) append_unless_present(list, builtin[i]);
    return list;
}

// Does not depend on the locale, unlike std::tolower; bytes outside A to Z pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Validation refuses a text that does not parse, so only an absent one reaches the
// fallback in a run.
std::optional<base::SocketAddr> parse_configured(const std::optional<std::string>& text) {
    if (!text) return std::nullopt;
    return config::parse_resolver_addr(*text);
}

// One query to one server and the wait for its reply. The socket and buffer live only as
// long as this attempt.
rt::Task<ResolveResult> ask_server(base::SocketAddr server, const std::string& name,
                                   std::uint16_t qtype, base::Nanos wait, const UdpSocketHook& hook) {
    // A name that cannot be encoded fails here, before a socket is opened.
    auto query = build_dns_query(base::random_u16(), name, qtype);
    if (!query) co_return std::unexpected(query.error());

    const auto server_ep = base::to_endpoint<udp>(server);
    udp::socket socket(co_await asio::this_coro::executor);
    std::error_code ec;
    // The unspecified address of the server's own family: an IPv4 socket cannot reach an
    // IPv6 resolver.
    socket.open(server_ep.protocol(), ec);
    // Port 0 lets the system choose the port. The bind comes first so that the hook finds the port
    // already set.
    if (!ec) socket.bind(udp::endpoint(server_ep.protocol(), 0), ec);
    // One check serves both steps: a failed open skips the bind and leaves its error in `ec`.
    if (ec) co_return std::unexpected(base::IoError::from_error_code(ec));
    if (hook) {
        if (auto hooked = hook(socket); !hooked) co_return std::unexpected(std::move(hooked.error()));
    }

    auto [send_ec, sent] = co_await socket.async_send_to(asio::buffer(*query), server_ep, rt::kAsTuple);
    (void)sent;
    if (send_ec) co_return std::unexpected(base::IoError::from_error_code(send_ec));

    std::vector<std::uint8_t> buf(kClientReceiveBuffer, 0);
    // Set once, after the send: ignored datagrams use up the same wait instead of starting it
    // again.
    const auto deadline = rt::deadline_after(wait);
    for (;;) {
        udp::endpoint from;
        auto got = co_await rt::with_deadline(rt::receive_datagram(socket, buf, from), deadline);
        if (!got) co_return std::unexpected(base::IoError::from_kind(base::IoErrorKind::TimedOut));
        if (got->ec) co_return std::unexpected(base::IoError::from_error_code(got->ec));
        if (base::from_endpoint(from) != server) continue;
        // Limited to the received length, because the buffer is reused and may still hold bytes of
        // an earlier, ignored datagram.
        const std::span<const std::uint8_t> reply(buf.data(), got->len);
        // Comes before the truncation check, so an oversized datagram that answers some other
        // query is ignored rather than ending the attempt.
        if (!is_reply_to(reply, *query)) continue;
        // The server's own reply, but only its head arrived: it cannot be read.
        if (got->truncated) co_return std::unexpected(invalid_data());
        auto addrs = read_dns_answers(reply, qtype);
        if (!addrs) co_return addrs;
        // A reply without usable addresses, such as NXDOMAIN, counts as a failure, which makes the
        // lookup go on to the next server.
        if (addrs->empty()) co_return std::unexpected(base::IoError::from_kind(base::IoErrorKind::NotFound));
        co_return addrs;
    }
}

// Owns its copies of the list and the name, so the task outlives the client that made it.
rt::Task<ResolveResult> lookup(std::vector<base::SocketAddr> servers, std::string name,
                               std::uint16_t qtype, DnsClientTiming timing, UdpSocketHook hook,
                               std::vector<base::SocketAddr> builtin) {
    if (is_local_name(name)) servers = local_name_servers(std::move(servers), builtin);
    std::optional<base::IoError> last;
    for (const auto& server : servers) {
        auto r = co_await ask_server(server, name, qtype, timing.per_server, hook);
        if (r) co_return r;
        last = std::move(r.error());
    }
    // `last` is unset only when the loop had no server to ask, for example a local name whose list
    // held nothing but built-in servers.
    if (!last) co_return std::unexpected(base::IoError::custom(base::IoErrorKind::Other, "no upstream DNS answered"));
    co_return std::unexpected(std::move(*last));
}

// The labels of a name as a query carries them: the pieces between dots, empty ones dropped.
std::vector<std::string_view> query_labels(std::string_view name) {
    // The pieces are views into the caller's text, which must outlive them.
    std::vector<std::string_view> labels;
    std::size_t pos = 0;
    // "a..b" gives "a" at 0, nothing at 2 where the next dot is found at once, then "b" at 3 with
    // the end clamped to 4; `pos` becomes 5 and the loop ends.
    while (pos <= name.size()) {
        const std::size_t dot = std::min(name.find('.', pos), name.size());
        if (dot > pos) labels.push_back(name.substr(pos, dot - pos));
        pos = dot + 1;
    }
    return labels;
}

}  // namespace

rt::Task<ResolveResult> UdpDnsClient::resolve(std::string name, std::uint16_t qtype) const {
    // Not a coroutine itself: the members are copied into the task's parameters during this call,
    // so the task does not hold `this`.
    return lookup(servers_, std::move(name), qtype, timing_, socket_hook_, builtin_);
}

std::vector<base::SocketAddr> public_resolver_addrs() {
    std::vector<base::SocketAddr> out;
    for (const auto& ip : kPublicResolvers) out.push_back(base::SocketAddr{ip, kPublicResolverPort});
    return out;
}

bool is_local_name(std::string_view name) {
    // The name as a query carries it, in lower case.
    const auto labels = query_labels(name);
    // No labels at all, as in an empty name or one made of dots, also counts as local.
    if (labels.size() <= 1) return true;
    std::string canonical;
    for (const auto label : labels) {
        if (!canonical.empty()) canonical += '.';
        for (char c : label) canonical += ascii_lower(c);
    }
    return std::any_of(kLocalSuffixes.begin(), kLocalSuffixes.end(), [&](std::string_view suffix) {
        if (canonical == suffix) return true;
        // The dot test keeps the match on a label boundary: "x.local" has a dot at 7 - 5 - 1 = 1,
        // while "my.nonlocal" has an 'n' at 11 - 5 - 1 = 5 and is not local. The size test keeps
        // that index from wrapping below zero.
        return canonical.size() > suffix.size() && canonical.ends_with(suffix) &&
               canonical[canonical.size() - suffix.size() - 1] == '.';
    });
}

std::vector<base::SocketAddr> local_name_servers(std::vector<base::SocketAddr> servers,
                                                 const std::vector<base::SocketAddr>& builtin) {
    std::erase_if(servers, [&](const base::SocketAddr& s) {
        return std::find(builtin.begin(), builtin.end(), s) != builtin.end();
    });
    return servers;
}

std::vector<base::SocketAddr> direct_dns_servers(const std::optional<std::string>& configured,
                                                 const std::vector<base::SocketAddr>& builtin) {
    std::vector<base::SocketAddr> list;
    if (auto addr = parse_configured(configured)) {
        // The configured address takes the place of the first built-in one, which then appears
        // only if it is the configured address itself.
        list.push_back(*addr);
    } else if (!builtin.empty()) {
        list.push_back(builtin[0]);
    }
    return with_builtin_tail(std::move(list), builtin);
}

std::vector<base::SocketAddr> geo_local_dns_servers(const std::optional<std::string>& configured,
                                                    const std::vector<base::SocketAddr>& builtin) {
    std::vector<base::SocketAddr> list;
    if (auto addr = parse_configured(configured)) list.push_back(*addr);
    return with_builtin_tail(std::move(list), builtin);
}

std::expected<std::vector<std::uint8_t>, base::IoError> build_dns_query(std::uint16_t id,
                                                                        std::string_view name,
                                                                        std::uint16_t qtype) {
    std::vector<std::uint8_t> out;
    // Each dot between labels turns into a length byte, so the name needs at most two bytes more
    // than its text (first length and final zero); type and class add four.
    out.reserve(kDnsHeaderLen + name.size() + 6);
    write_dns_header(DnsHeader{.id = id, .flags = kFlagRd, .qdcount = 1}, out);
    base::ByteWriter w(out);
    std::size_t wire_len = 1;  // the final zero byte
    for (const auto label : query_labels(name)) {
        if (label.size() > kMaxLabelLen)
            return std::unexpected(
                base::IoError::custom(base::IoErrorKind::InvalidInput, "DNS label longer than 63 bytes"));
        wire_len += label.size() + 1;
        w.u8_prefixed([&] { w.bytes(label); });
    }
    if (wire_len > kMaxNameWireLen)
        return std::unexpected(
            base::IoError::custom(base::IoErrorKind::InvalidInput, "DNS name longer than 255 bytes"));
    w.u8(0);
    w.u16be(qtype);
    w.u16be(kClassIn);
    return out;
}

bool is_reply_to(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query) {
    const auto reply_header = read_dns_header(reply);
    const auto query_header = read_dns_header(query);
    if (!reply_header || !query_header) return false;
    if (reply_header->id != query_header->id) return false;
    if ((reply_header->flags & kFlagQr) == 0) return false;
    // With exactly one question, the pair compared below is all that was asked and echoed.
    if (reply_header->qdcount != 1) return false;
    const auto asked = parse_dns_question(query);
    const auto echoed = parse_dns_question(reply);
    return asked && echoed && asked->name == echoed->name && asked->qtype == echoed->qtype &&
           asked->qclass == echoed->qclass;
}

ResolveResult read_dns_answers(std::span<const std::uint8_t> reply, std::uint16_t qtype) {
    const auto header = read_dns_header(reply);
    if (!header) return std::unexpected(invalid_data());
    std::vector<base::IpAddr> addrs;
    // Returns before the question is parsed, so a reply that announces no answers gives an empty
    // list whatever follows its header.
    if (header->ancount == 0) return addrs;
    const auto question = parse_dns_question(reply);
    if (!question) return std::unexpected(invalid_data());
    base::ByteReader r(reply);
    // The four bytes are the question's type and class, which stand between its name and the first
    // answer.
    r.skip(question->question_end + 4);
    for (std::uint16_t i = 0; i < header->ancount; ++i) {
        // Owner name: labels up to a zero byte, or a two-byte compression pointer.
        for (;;) {
            // The owner name is stepped over without being compared to the question, so addresses
            // listed under a CNAME's target are taken as well.
            const std::uint8_t len = r.u8();
            if (r.failed()) return std::unexpected(invalid_data());
            if (len == 0) break;
            // A pointer ends the name: its second byte is skipped and no zero byte follows.
            if (len >= 192) {
                r.skip(1);
                break;
            }
            // Lengths 64 to 191 are neither a plain label nor a pointer.
            if (len >= 64) return std::unexpected(invalid_data());
            r.skip(len);
        }
        const std::uint16_t type = r.u16be();
        r.skip(2 + 4);  // class, TTL
        const auto rdata = r.take(r.u16be());
        // One check covers the reads since the owner name, and it stands before `type` and `rdata`
        // are used. A data length that runs past the end fails here, which discards the addresses
        // already collected.
        if (r.failed()) return std::unexpected(invalid_data());
        // A record of another type or with an unexpected data size is passed over, not treated as
        // an error. The size test also makes the copy fit the address exactly.
        if (type == qtype && qtype == kTypeA && rdata.size() == 4) {
            base::Ipv4Addr a;
            std::copy(rdata.begin(), rdata.end(), a.octets.begin());
            addrs.emplace_back(a);
        } else if (type == qtype && qtype == kTypeAaaa && rdata.size() == 16) {
            base::Ipv6Addr a;
            std::copy(rdata.begin(), rdata.end(), a.octets.begin());
            addrs.emplace_back(a);
        }
    }
    return addrs;
}

}  // namespace dns
