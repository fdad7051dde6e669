#include "sorvel/client/inbound/socks_wire.hpp"

#include <algorithm>

#include <fmt/core.h>

#include "base/target_addr.hpp"
#include "base/bytes.hpp"

namespace client::inbound {

std::array<std::uint8_t, 10> socks5_error_reply(std::uint8_t rep) {
    return {socks::kVersion, rep, 0x00, socks::kAtypIpv4, 0, 0, 0, 0, 0, 0};
}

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

std::expected<std::optional<SocksUdpDatagram>, Utf8Error> parse_socks_udp_datagram(
    std::span<const std::uint8_t> b) {
    base::ByteReader r(b);
    r.skip(2);  // RSV
    const std::uint8_t frag = r.u8();
    const std::uint8_t atyp = r.u8();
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
            if (r.failed() || len == 0) return std::nullopt;
            if (auto bad = check_utf8(name)) return std::unexpected(*bad);
            d.target = base::TargetAddr::domain(std::string(name.begin(), name.end()));
            break;
        }
        default: return std::nullopt;
    }
    d.port = r.u16be();
    if (r.failed()) return std::nullopt;
    d.payload = r.take_rest();
    return d;
}

std::expected<std::vector<std::uint8_t>, base::TextError> encode_socks_udp_reply(
    const base::TargetAddr& target, std::uint16_t port, std::span<const std::uint8_t> payload) {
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
