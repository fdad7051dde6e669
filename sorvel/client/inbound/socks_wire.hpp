#pragma once
// SOCKS5 byte layouts (RFC 1928) used by the inbound handler: the replies, the request's
// address, and the header of UDP datagrams exchanged with the client. Pure functions.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/target_addr.hpp"
#include "base/error.hpp"
#include "base/net.hpp"
#include "base/utf8.hpp"

namespace client::inbound {

namespace socks {
inline constexpr std::uint8_t kVersion = 0x05;
inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodNone = 0xFF;
inline constexpr std::uint8_t kCmdConnect = 0x01;
inline constexpr std::uint8_t kCmdUdpAssociate = 0x03;
inline constexpr std::uint8_t kAtypIpv4 = 0x01;
inline constexpr std::uint8_t kAtypDomain = 0x03;
inline constexpr std::uint8_t kAtypIpv6 = 0x04;

// Reply codes.
inline constexpr std::uint8_t kRepSucceeded = 0x00;
inline constexpr std::uint8_t kRepGeneralFailure = 0x01;
inline constexpr std::uint8_t kRepNotAllowed = 0x02;
inline constexpr std::uint8_t kRepNetworkUnreachable = 0x03;
inline constexpr std::uint8_t kRepHostUnreachable = 0x04;
inline constexpr std::uint8_t kRepConnectionRefused = 0x05;
inline constexpr std::uint8_t kRepCommandNotSupported = 0x07;
inline constexpr std::uint8_t kRepAddressTypeNotSupported = 0x08;

// The largest datagram the UDP relay takes from the client.
inline constexpr std::size_t kMaxUdpDatagram = 65507;
}  // namespace socks

enum class SocksCommand : std::uint8_t { Connect, UdpAssociate };

struct SocksRequest {
    base::TargetAddr target;
    std::uint16_t port = 0;
    SocksCommand command = SocksCommand::Connect;
    friend bool operator==(const SocksRequest&, const SocksRequest&) = default;
};

// The error of reading the request's address. Its text is the inner error's.
struct SocksReadAddrError {
    bool is_unsupported_atyp = false;
    base::BoxError inner;

    std::string display() const { return inner.display(); }
    // SocksReadAddrError { is_unsupported_atyp: false, inner: ... }
    std::string debug() const;
};

// The greeting and the request (no authentication), taken apart as their bytes arrive and
// apart from any socket. The reader asks for an exact number of bytes at a time; a step
// may carry a reply to write before anything else happens.
class Socks5RequestReader {
public:
    struct Step {
        enum class Outcome {
            More,     // write the reply, which must succeed, then read `wanted()` bytes
            Request,  // the request is whole
            End,      // the handler ends without an error after the reply, if any
            Fail,     // the handler ends with `error` after the reply, if any
        };
        Outcome outcome = Outcome::More;
        std::vector<std::uint8_t> reply;
        std::optional<SocksRequest> request;
        std::optional<base::BoxError> error;
    };

    // The bytes the next `feed` takes (possibly none: a greeting that lists no method).
    std::size_t wanted() const { return wanted_; }
    // Whether the next bytes belong to the address: the handler then wraps a read error
    // as a SocksReadAddrError.
    bool reading_address() const { return phase_ == Phase::Ipv4 || phase_ == Phase::Ipv6 ||
                                          phase_ == Phase::NameLength || phase_ == Phase::Name; }
    // Takes exactly `wanted()` bytes. Not called again after an outcome other than More.
    Step feed(std::span<const std::uint8_t> bytes);

private:
    enum class Phase { Greeting, Methods, Head, Ipv4, Ipv6, NameLength, Name, Port, Finished };
    Phase phase_ = Phase::Greeting;
    std::size_t wanted_ = 2;
    SocksRequest request_;
};

// A failure reply: 05 REP 00 01 and the address 0.0.0.0:0.
std::array<std::uint8_t, 10> socks5_error_reply(std::uint8_t rep);
// A success reply naming the bound address (ATYP 1 or 4).
std::vector<std::uint8_t> socks5_success_reply(const base::SocketAddr& bound);

// Domain names in SOCKS requests must be UTF-8.
using base::check_utf8;
using base::Utf8Error;

// One datagram from the client: the header's target and port, and the payload after it.
struct SocksUdpDatagram {
    base::TargetAddr target;
    std::uint16_t port = 0;
    std::span<const std::uint8_t> payload;  // points into the parsed bytes
};

// Parses RSV(2) FRAG ATYP DST.ADDR DST.PORT DATA. None when the datagram is dropped:
// shorter than its header, a fragment (FRAG not 0), an unknown ATYP or a zero-length
// name. A name that is not UTF-8 is an error (it ends the association).
std::expected<std::optional<SocksUdpDatagram>, Utf8Error> parse_socks_udp_datagram(
    std::span<const std::uint8_t> bytes);

// The reply datagram to the client: 00 00 00, the target as ATYP and address, the port
// and the payload. A name longer than 255 bytes is the error "domain too long for SOCKS5".
std::expected<std::vector<std::uint8_t>, base::TextError> encode_socks_udp_reply(const base::TargetAddr& target,
                                                                                 std::uint16_t port,
                                                                                 std::span<const std::uint8_t> payload);

}  // namespace client::inbound
