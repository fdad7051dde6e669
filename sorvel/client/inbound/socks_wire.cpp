/*
 * Translates between SOCKS5 bytes and requests, datagrams and replies, doing no socket I/O itself.
 * The TCP handshake is a state machine: each call to feed() consumes the bytes of one phase, sets
 * how many the next phase wants, and returns a step that asks for more, delivers the request, or
 * ends the exchange. The request builds up in shared state across those calls, so the bytes must
 * arrive in order and in the wanted amounts. The UDP parser and encoder keep no state, since a
 * datagram carries its whole header.
 */
#include "sorvel/client/inbound/socks_wire.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/target_addr.hpp"
#include "base/bytes.hpp"

namespace client::inbound {

// The address and port are zeros because a failed request has nothing bound to report, which keeps
// the reply at a fixed 10 bytes.
std::array<std::uint8_t, 10> socks5_error_reply(std::uint8_t rep) {
    return {socks::kVersion, rep, 0x00, socks::kAtypIpv4, 0, 0, 0, 0, 0, 0};
}

// The length follows the address family: 3 + 1 + 4 + 2 = 10 bytes for IPv4, 3 + 1 + 16 + 2 = 22
// for IPv6.
std::vector<std::uint8_t> socks5_success_reply(const base::SocketAddr& bound) {
    std::vector<std::uint8_t> out{socks::kVersion, socks::kRepSucceeded, 0x00};
    base::ByteWriter w(out);
    if (bound.ip.is_v4()) {
        w.u8(socks::kAtypIpv4);
        w.bytes(bound.ip.v4().octets);
    } else {
        w.u8(socks::kAtypIpv6);
        w.bytes(bound.ip.v6().octets);
    }
    w.u16be(bound.port);
    return out;
}

std::string SocksReadAddrError::debug() const {
    return fmt::format("SocksReadAddrError {{ is_unsupported_atyp: {}, inner: {} }}", is_unsupported_atyp,
                       inner.debug());
}

// The span must hold exactly the number of bytes last wanted: the phases index and copy it without
// checking its size.
Socks5RequestReader::Step Socks5RequestReader::feed(std::span<const std::uint8_t> b) {
    using Outcome = Step::Outcome;
    // Finishes without an error; the reply may be empty, and then there is nothing to send.
    const auto end = [this](std::vector<std::uint8_t> reply) {
        phase_ = Phase::Finished;
        wanted_ = 0;
        return Step{Outcome::End, std::move(reply), std::nullopt, std::nullopt};
    };
    // Finishes with both a reply for the client and an error for the caller.
    const auto fail = [this](std::uint8_t rep, base::BoxError error) {
        phase_ = Phase::Finished;
        wanted_ = 0;
        const auto reply = socks5_error_reply(rep);
        return Step{Outcome::Fail, {reply.begin(), reply.end()}, std::nullopt, std::move(error)};
    };
    const auto error_reply = [](std::uint8_t rep) {
        const auto reply = socks5_error_reply(rep);
        return std::vector<std::uint8_t>(reply.begin(), reply.end());
    };
    const auto next = [this](Phase phase, std::size_t wanted, std::vector<std::uint8_t> reply = {}) {
        phase_ = phase;
        wanted_ = wanted;
        return Step{Outcome::More, std::move(reply), std::nullopt, std::nullopt};
    };
    // The flag is false because an unsupported address type goes through end() and never gets
    // here.
    const auto addr_error = [](base::BoxError inner) {
        return base::BoxError(SocksReadAddrError{false, std::move(inner)});
    };

    switch (phase_) {
        case Phase::Greeting:
            if (b[0] != socks::kVersion) return end({});
            // The second byte counts the methods that follow. With a count of 0 the next span is
            // empty, the search finds nothing, and the client is refused.
            return next(Phase::Methods, b[1]);
        case Phase::Methods:
            if (std::find(b.begin(), b.end(), socks::kMethodNoAuth) == b.end())
                return end({socks::kVersion, socks::kMethodNone});
            return next(Phase::Head, 4, {socks::kVersion, socks::kMethodNoAuth});
        case Phase::Head:
            if (b[0] != socks::kVersion || b[2] != 0)
                return fail(socks::kRepGeneralFailure, base::BoxError::msg("invalid SOCKS5 request"));
            // The command is judged before the address type, so a request with both unsupported is
            // told about the command.
            if (b[1] == socks::kCmdConnect) {
                request_.command = SocksCommand::Connect;
            } else if (b[1] == socks::kCmdUdpAssociate) {
                request_.command = SocksCommand::UdpAssociate;
            } else {
                return end(error_reply(socks::kRepCommandNotSupported));
            }
            switch (b[3]) {
                case socks::kAtypIpv4: return next(Phase::Ipv4, 4);
                case socks::kAtypIpv6: return next(Phase::Ipv6, 16);
                case socks::kAtypDomain: return next(Phase::NameLength, 1);
                default: break;
            }
            // An unsupported address type is answered and then ends the handler without an error.
            return end(error_reply(socks::kRepAddressTypeNotSupported));
        case Phase::Ipv4: {
            base::Ipv4Addr a;
            std::copy(b.begin(), b.end(), a.octets.begin());
            request_.target = base::TargetAddr::ipv4(a);
            return next(Phase::Port, 2);
        }
        case Phase::Ipv6: {
            base::Ipv6Addr a;
            std::copy(b.begin(), b.end(), a.octets.begin());
            request_.target = base::TargetAddr::ipv6(a);
            return next(Phase::Port, 2);
        }
        case Phase::NameLength:
            // A malformed name is answered before the connection ends.
            if (b[0] == 0)
                return fail(socks::kRepGeneralFailure, addr_error(base::BoxError::msg("invalid SOCKS5 domain length")));
            return next(Phase::Name, b[0]);
        case Phase::Name:
            if (auto bad = check_utf8(b)) return fail(socks::kRepGeneralFailure, addr_error(*bad));
            request_.target = base::TargetAddr::domain(std::string(b.begin(), b.end()));
            return next(Phase::Port, 2);
        case Phase::Port:
            // Big-endian: bytes 0x01 0xBB give 256 + 187 = 443.
            request_.port = static_cast<std::uint16_t>((b[0] << 8) | b[1]);
            phase_ = Phase::Finished;
            wanted_ = 0;
            // The request is moved out, so one reader serves one handshake.
            return Step{Outcome::Request, {}, std::move(request_), std::nullopt};
        // Feeding a finished reader changes nothing useful: it ends again with an empty reply.
        case Phase::Finished: break;
    }
    return end({});
}

// An empty optional means a datagram to drop silently: too short, fragmented, or of an unknown
// address type. The error is kept for a name that is not UTF-8, which the caller logs before
// dropping.
std::expected<std::optional<SocksUdpDatagram>, Utf8Error> parse_socks_udp_datagram(
    std::span<const std::uint8_t> b) {
    base::ByteReader r(b);
    r.skip(2);  // RSV
    const std::uint8_t frag = r.u8();
    const std::uint8_t atyp = r.u8();
    // Fragments are not reassembled, so only a fragment number of 0 is accepted.
    if (r.failed() || frag != 0) return std::nullopt;
    SocksUdpDatagram d;
    switch (atyp) {
        case socks::kAtypIpv4: {
            const auto o = r.take(4);
            if (r.failed()) return std::nullopt;
            base::Ipv4Addr a;
            std::copy(o.begin(), o.end(), a.octets.begin());
            d.target = base::TargetAddr::ipv4(a);
            break;
        }
        case socks::kAtypIpv6: {
            const auto o = r.take(16);
            if (r.failed()) return std::nullopt;
            base::Ipv6Addr a;
            std::copy(o.begin(), o.end(), a.octets.begin());
            d.target = base::TargetAddr::ipv6(a);
            break;
        }
        case socks::kAtypDomain: {
            const std::size_t len = r.u8();
            const auto name = r.take(len);
            // The length and the name are checked together, so a length byte that promises more
            // than the datagram holds is caught here.
            if (r.failed() || len == 0) return std::nullopt;
            if (auto bad = check_utf8(name)) return std::unexpected(*bad);
            d.target = base::TargetAddr::domain(std::string(name.begin(), name.end()));
            break;
        }
        default: return std::nullopt;
    }
    d.port = r.u16be();
    // With IPv4 the header is 2 + 1 + 1 + 4 + 2 = 10 bytes; a datagram that stops there is still
    // valid and has an empty payload.
    if (r.failed()) return std::nullopt;
    d.payload = r.take_rest();
    return d;
}

std::expected<std::vector<std::uint8_t>, base::TextError> encode_socks_udp_reply(
    const base::TargetAddr& target, std::uint16_t port, std::span<const std::uint8_t> payload) {
    // Two reserved bytes and fragment number 0, marking a complete datagram.
    std::vector<std::uint8_t> out{0x00, 0x00, 0x00};
    base::ByteWriter w(out);
    switch (target.kind()) {
        case base::TargetAddr::Kind::Ipv4:
            w.u8(socks::kAtypIpv4);
            w.bytes(target.as_ipv4().octets);
            break;
        case base::TargetAddr::Kind::Ipv6:
            w.u8(socks::kAtypIpv6);
            w.bytes(target.as_ipv6().octets);
            break;
        case base::TargetAddr::Kind::Domain: {
            const std::string& name = target.as_domain();
            // The length prefix is one byte, so 255 is the longest name it can express. The error
            // matters to the caller: stream_to_client ends the association on it instead of
            // skipping the datagram.
            if (name.size() > 255) return std::unexpected(base::TextError{"domain too long for SOCKS5"});
            w.u8(socks::kAtypDomain);
            w.u8_prefixed([&] { w.bytes(name); });
            break;
        }
    }
    w.u16be(port);
    w.bytes(payload);
    return out;
}

}  // namespace client::inbound
