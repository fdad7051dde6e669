#pragma once
// IP and socket addresses: strict parsers, RFC 5952 printing that does not depend on
// the platform, and the debug forms the system prints.

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace base {

struct Ipv4Addr {
    std::array<std::uint8_t, 4> octets{};

    static constexpr Ipv4Addr from_u32(std::uint32_t v) {
        return {{static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}};
    }
    constexpr std::uint32_t to_u32() const {
        return (std::uint32_t{octets[0]} << 24) | (std::uint32_t{octets[1]} << 16) |
               (std::uint32_t{octets[2]} << 8) | std::uint32_t{octets[3]};
    }
    constexpr bool is_unspecified() const { return to_u32() == 0; }
    constexpr bool is_loopback() const { return octets[0] == 127; }
    std::string to_string() const;
    friend constexpr auto operator<=>(const Ipv4Addr&, const Ipv4Addr&) = default;
};

struct Ipv6Addr {
    std::array<std::uint8_t, 16> octets{};

    std::uint16_t segment(int i) const {
        return static_cast<std::uint16_t>((octets[2 * i] << 8) | octets[2 * i + 1]);
    }
    bool is_unspecified() const;
    bool is_loopback() const;
    // ::ffff:a.b.c.d
    std::optional<Ipv4Addr> to_ipv4_mapped() const;
    std::string to_string() const;  // RFC 5952
    friend constexpr auto operator<=>(const Ipv6Addr&, const Ipv6Addr&) = default;
};

class IpAddr {
public:
    constexpr IpAddr() : v_(Ipv4Addr{}) {}
    constexpr IpAddr(Ipv4Addr a) : v_(a) {}  // NOLINT: an address of either family is an IpAddr
    constexpr IpAddr(Ipv6Addr a) : v_(a) {}  // NOLINT

    bool is_v4() const { return std::holds_alternative<Ipv4Addr>(v_); }
    bool is_v6() const { return !is_v4(); }
    const Ipv4Addr& v4() const { return std::get<Ipv4Addr>(v_); }
    const Ipv6Addr& v6() const { return std::get<Ipv6Addr>(v_); }
    bool is_loopback() const { return is_v4() ? v4().is_loopback() : v6().is_loopback(); }
    bool is_unspecified() const { return is_v4() ? v4().is_unspecified() : v6().is_unspecified(); }

    std::string to_string() const;
    std::string debug() const;  // V4(1.2.3.4) / V6(::1)
    friend auto operator<=>(const IpAddr&, const IpAddr&) = default;

private:
    std::variant<Ipv4Addr, Ipv6Addr> v_;
};

struct SocketAddr {
    IpAddr ip;
    std::uint16_t port = 0;

    std::string to_string() const;  // 1.2.3.4:80 / [::1]:80
    std::string debug() const { return to_string(); }
    friend auto operator<=>(const SocketAddr&, const SocketAddr&) = default;
};

struct AddrParseError {
    enum class Kind { Ip, Ipv4, Ipv6, Socket, SocketV4, SocketV6 };
    Kind kind;
    std::string display() const;  // "invalid IP address syntax", ...
    std::string debug() const;    // AddrParseError(Ip)
    friend bool operator==(const AddrParseError&, const AddrParseError&) = default;
};

// The IPv4 address of `a`, which must be one (captured traffic is IPv4 only): any other
// address is a broken invariant and aborts.
Ipv4Addr v4_of(const SocketAddr& a);

// The broadcast address of the TUN adapter's default network (10.7.0.2/24). Datagrams to
// it are dropped whatever address the adapter was given, and it is never a peer.
inline constexpr Ipv4Addr kDefaultAdapterBroadcast{{10, 7, 0, 255}};

std::expected<Ipv4Addr, AddrParseError> parse_ipv4(std::string_view s);
std::expected<Ipv6Addr, AddrParseError> parse_ipv6(std::string_view s);
std::expected<IpAddr, AddrParseError> parse_ip(std::string_view s);
// "a.b.c.d:port" or "[v6]:port"; no zone ids; the port is decimal and fits 16 bits.
std::expected<SocketAddr, AddrParseError> parse_socket_addr(std::string_view s);

}  // namespace base

template <>
struct std::hash<base::IpAddr> {
    std::size_t operator()(const base::IpAddr& a) const noexcept;
};
template <>
struct std::hash<base::SocketAddr> {
    std::size_t operator()(const base::SocketAddr& a) const noexcept;
};
