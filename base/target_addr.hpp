#pragma once
// The host of a connection's or datagram's target: an IPv4 address, a domain name or an
// IPv6 address. Routing, DNS answers, the inbound handlers and the tunnel's open request
// all speak of targets in this one type; its wire form belongs to the tunnel codec.

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "base/net.hpp"

namespace base {

// The host of a target; the port always travels beside it. A domain name is kept as
// given (any case, trailing dots kept).
class TargetAddr {
public:
    enum class Kind { Ipv4, Domain, Ipv6 };

    TargetAddr() : v_(Ipv4Addr{}) {}
    static TargetAddr ipv4(Ipv4Addr a) { return TargetAddr(V(std::in_place_index<0>, a)); }
    static TargetAddr domain(std::string name) { return TargetAddr(V(std::in_place_index<1>, std::move(name))); }
    static TargetAddr ipv6(Ipv6Addr a) { return TargetAddr(V(std::in_place_index<2>, a)); }
    static TargetAddr from_ip(const IpAddr& ip) { return ip.is_v4() ? ipv4(ip.v4()) : ipv6(ip.v6()); }

    Kind kind() const { return static_cast<Kind>(v_.index()); }
    bool is_ipv4() const { return v_.index() == 0; }
    bool is_domain() const { return v_.index() == 1; }
    bool is_ipv6() const { return v_.index() == 2; }
    const Ipv4Addr& as_ipv4() const { return std::get<0>(v_); }
    const std::string& as_domain() const { return std::get<1>(v_); }
    const Ipv6Addr& as_ipv6() const { return std::get<2>(v_); }

    // Ipv4(192.0.2.1), Domain("example.com"), Ipv6(2001:db8::1)
    std::string debug() const;

    friend bool operator==(const TargetAddr&, const TargetAddr&) = default;

private:
    using V = std::variant<Ipv4Addr, std::string, Ipv6Addr>;
    explicit TargetAddr(V v) : v_(std::move(v)) {}
    V v_;
};

}  // namespace base

template <>
struct std::hash<base::TargetAddr> {
    std::size_t operator()(const base::TargetAddr& t) const noexcept;
};
