#pragma once
// The plain UDP DNS client used outside the tunnel: a list of resolvers tried one after
// another, one query each, with a fixed wait per resolver. Also the two resolver lists the
// system builds from [dns] and the built-in public resolvers.
//
// A reply counts only when it comes from the queried server's address and port, carries
// the query's (random) id, has QR set and asks the same question; any other datagram is
// ignored and the wait for the real reply goes on. Without that, anyone who can reach the
// ephemeral port could answer for any name.
//
// Names meant to stay on the local network (is_local_name) never go to the built-in public
// resolvers: they are asked only of the other servers of the list, and the lookup fails
// when those fail. A public resolver cannot answer them, and asking would tell it what the
// local network holds.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/ip/udp.hpp>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "rt/runtime.hpp"

namespace dns {

using ResolveResult = std::expected<std::vector<base::IpAddr>, base::IoError>;

// A resolver the split-DNS policy and the connection paths ask for real addresses.
class UpstreamResolver {
public:
    virtual ~UpstreamResolver() = default;
    // Addresses of the answer records of the asked type, in answer order (A: IPv4 only,
    // AAAA: IPv6 only), never empty on success. The returned task owns copies of what it
    // needs; destroying or cancelling it closes its socket.
    virtual rt::Task<ResolveResult> resolve(std::string name, std::uint16_t qtype) const = 0;
};

struct DnsClientTiming {
    base::Nanos per_server = std::chrono::seconds(2);  // wait for one server's reply
};

// Datagram size the client receives into; longer replies are refused.
inline constexpr std::size_t kClientReceiveBuffer = 1500;

// Runs on each query socket after its bind and before its query leaves, for a caller whose
// queries must take a particular path (TUN mode binds them to the physical interface, so the
// adapter's routes do not capture them). A failure counts as that server's error.
using UdpSocketHook = std::function<std::expected<void, base::IoError>(asio::ip::udp::socket&)>;

// The built-in public resolvers (port 53). The first is only the direct list's fallback
// head; the other three close both lists in this order.
inline constexpr std::array<base::Ipv4Addr, 4> kPublicResolvers{{
    base::Ipv4Addr{{1, 1, 1, 1}},
    base::Ipv4Addr{{8, 8, 8, 8}},
    base::Ipv4Addr{{9, 9, 9, 9}},
    base::Ipv4Addr{{208, 67, 222, 222}},
}};

// kPublicResolvers on port 53, in order: what the lists and the client take as the
// built-in resolvers unless a test passes its own.
std::vector<base::SocketAddr> public_resolver_addrs();

// Suffixes of names that only a resolver of the local network can answer.
inline constexpr std::array<std::string_view, 8> kLocalSuffixes{
    "local", "localdomain", "lan", "home", "home.arpa", "internal", "intranet", "corp",
};

// A single-label name (after empty pieces are dropped, as in a query), or a name equal to
// or under one of kLocalSuffixes, ASCII case ignored.
bool is_local_name(std::string_view name);

// The servers of `servers` that a local name may be sent to: those not in `builtin`, in
// their order. Empty when only built-in resolvers are listed.
std::vector<base::SocketAddr> local_name_servers(std::vector<base::SocketAddr> servers,
                                                 const std::vector<base::SocketAddr>& builtin = public_resolver_addrs());

class UdpDnsClient final : public UpstreamResolver {
public:
    // `builtin`: the servers a local name is never sent to.
    explicit UdpDnsClient(std::vector<base::SocketAddr> servers, DnsClientTiming timing = {},
                          UdpSocketHook socket_hook = {},
                          std::vector<base::SocketAddr> builtin = public_resolver_addrs())
        : servers_(std::move(servers)),
          timing_(timing),
          socket_hook_(std::move(socket_hook)),
          builtin_(std::move(builtin)) {}

    rt::Task<ResolveResult> resolve(std::string name, std::uint16_t qtype) const override;

    const std::vector<base::SocketAddr>& servers() const { return servers_; }

private:
    std::vector<base::SocketAddr> servers_;
    DnsClientTiming timing_;
    UdpSocketHook socket_hook_;
    std::vector<base::SocketAddr> builtin_;
};

// The configured address (config::parse_resolver_addr: "ip:port", "[ipv6]:port", or a
// bare address meaning port 53), else the first built-in resolver, then the other built-in
// resolvers not already listed. Never empty.
std::vector<base::SocketAddr> direct_dns_servers(const std::optional<std::string>& configured,
                                                 const std::vector<base::SocketAddr>& builtin = public_resolver_addrs());
// The configured address when it parses (as above), then the last three built-in
// resolvers not already listed.
std::vector<base::SocketAddr> geo_local_dns_servers(
    const std::optional<std::string>& configured,
    const std::vector<base::SocketAddr>& builtin = public_resolver_addrs());

// ---- message helpers (exposed for tests) --------------------------------------------

// A recursive query: the id, RD, one question of `name` split at dots (empty pieces
// skipped), the type and class IN. InvalidInput when a label exceeds 63 bytes or the name
// 255 bytes on the wire, which no DNS message can carry.
std::expected<std::vector<std::uint8_t>, base::IoError> build_dns_query(std::uint16_t id,
                                                                        std::string_view name,
                                                                        std::uint16_t qtype);

// Whether `reply` answers `query`: same id, QR set, one question with the same name
// (ASCII case ignored), type and class. The sender is checked by the caller.
bool is_reply_to(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> query);

// The addresses of the answer records of type `qtype` (A with 4 data bytes, AAAA with 16),
// in order; an empty list when none. InvalidData when the question or an answer record
// cannot be read.
ResolveResult read_dns_answers(std::span<const std::uint8_t> reply, std::uint16_t qtype);

}  // namespace dns
