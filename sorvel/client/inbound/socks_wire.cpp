#include "sorvel/client/inbound/socks_wire.hpp"

#include <algorithm>

#include <fmt/core.h>

namespace inbound {

std::array<std::uint8_t, 10> socks5_error_reply(std::uint8_t rep) {
    return {socks::kVersion, rep, 0x00, socks::kAtypIpv4, 0, 0, 0, 0, 0, 0};
}

std::vector<std::uint8_t> socks5_success_reply(const base::SocketAddr& bound) {
    std::vector<std::uint8_t> out{socks::kVersion, socks::kRepSucceeded, 0x00};
    if (bound.ip.is_v4()) {
        out.push_back(socks::kAtypIpv4);
        const auto& o = bound.ip.v4().octets;
        out.insert(out.end(), o.begin(), o.end());
    } else {
        out.push_back(socks::kAtypIpv6);
        const auto& o = bound.ip.v6().octets;
        out.insert(out.end(), o.begin(), o.end());
    }
    out.push_back(static_cast<std::uint8_t>(bound.port >> 8));
    out.push_back(static_cast<std::uint8_t>(bound.port));
    return out;
}

std::expected<std::optional<SocksUdpDatagram>, Utf8Error> parse_socks_udp_datagram(
    std::span<const std::uint8_t> b) {
    const std::size_t n = b.size();
    if (n < 4 || b[2] != 0) return std::nullopt;
    SocksUdpDatagram d;
    std::size_t pos = 0;
    switch (b[3]) {
        case socks::kAtypIpv4: {
            if (n < 8) return std::nullopt;
            base::Ipv4Addr a;
            std::copy_n(b.begin() + 4, 4, a.octets.begin());
            d.target = kvxtp::TargetAddr::ipv4(a);
            pos = 8;
            break;
        }
        case socks::kAtypIpv6: {
            if (n < 20) return std::nullopt;
            base::Ipv6Addr a;
            std::copy_n(b.begin() + 4, 16, a.octets.begin());
            d.target = kvxtp::TargetAddr::ipv6(a);
            pos = 20;
            break;
        }
        case socks::kAtypDomain: {
            if (n <= 4) return std::nullopt;
            const std::size_t len = b[4];
            if (len == 0 || n < len + 5) return std::nullopt;
            const auto name = b.subspan(5, len);
            if (auto bad = check_utf8(name)) return std::unexpected(*bad);
            d.target = kvxtp::TargetAddr::domain(std::string(name.begin(), name.end()));
            pos = 5 + len;
            break;
        }
        default: return std::nullopt;
    }
    if (n < pos + 2) return std::nullopt;
    d.port = static_cast<std::uint16_t>((b[pos] << 8) | b[pos + 1]);
    d.payload = b.subspan(pos + 2);
    return d;
}

std::expected<std::vector<std::uint8_t>, base::TextError> encode_socks_udp_reply(
    const kvxtp::TargetAddr& target, std::uint16_t port, std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> out{0x00, 0x00, 0x00};
    switch (target.kind()) {
        case kvxtp::TargetAddr::Kind::Ipv4: {
            out.push_back(socks::kAtypIpv4);
            const auto& o = target.as_ipv4().octets;
            out.insert(out.end(), o.begin(), o.end());
            break;
        }
        case kvxtp::TargetAddr::Kind::Ipv6: {
            out.push_back(socks::kAtypIpv6);
            const auto& o = target.as_ipv6().octets;
            out.insert(out.end(), o.begin(), o.end());
            break;
        }
        case kvxtp::TargetAddr::Kind::Domain: {
            const std::string& name = target.as_domain();
            if (name.size() > 255) return std::unexpected(base::TextError{"domain too long for SOCKS5"});
            out.push_back(socks::kAtypDomain);
            out.push_back(static_cast<std::uint8_t>(name.size()));
            out.insert(out.end(), name.begin(), name.end());
            break;
        }
    }
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

}  // namespace inbound
