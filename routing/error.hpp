#pragma once
// The error of rule compilation and of the routing load; its display text is what the
// start-up prints when it gives up.

#include <cstdint>
#include <cstddef>
#include <string>
#include <utility>

namespace routing {

struct RoutingError {
    enum class Kind : std::uint8_t {
        UnknownActionKind,  // text: the kind as written
        ProxyWithoutUpstream,
        UpstreamNotAllowed,
        UnknownUpstream,    // text: the upstream id
        InvalidCidr,        // text: the CIDR as written
        InvalidPort,        // number: the port
        EmptyRule,          // number: the rule index
        UnreachableRule,    // number: the rule index; message: the reason
        GeositeLoad,        // text: the file path; message
        UnknownGeositeTag,  // text: the tag name
        GeoipLoad,          // text: the file path; message
        GeoipWithoutDb,
        InvalidCountryCode,  // text: the code as written
    };

    Kind kind{};
    std::string text;
    std::string message;
    std::uint64_t number = 0;

    static RoutingError unknown_action_kind(std::string kind) {
        return {Kind::UnknownActionKind, std::move(kind), {}, 0};
    }
    static RoutingError proxy_without_upstream() { return {Kind::ProxyWithoutUpstream, {}, {}, 0}; }
    static RoutingError upstream_not_allowed() { return {Kind::UpstreamNotAllowed, {}, {}, 0}; }
    static RoutingError unknown_upstream(std::string id) { return {Kind::UnknownUpstream, std::move(id), {}, 0}; }
    static RoutingError invalid_cidr(std::string cidr) { return {Kind::InvalidCidr, std::move(cidr), {}, 0}; }
    static RoutingError invalid_port(std::uint16_t port) { return {Kind::InvalidPort, {}, {}, port}; }
    static RoutingError empty_rule(std::size_t rule) { return {Kind::EmptyRule, {}, {}, rule}; }
    static RoutingError unreachable_rule(std::size_t rule, std::string reason) {
        return {Kind::UnreachableRule, {}, std::move(reason), rule};
    }
    static RoutingError geosite_load(std::string path, std::string message) {
        return {Kind::GeositeLoad, std::move(path), std::move(message), 0};
    }
    static RoutingError unknown_geosite_tag(std::string tag) {
        return {Kind::UnknownGeositeTag, std::move(tag), {}, 0};
    }
    static RoutingError geoip_load(std::string path, std::string message) {
        return {Kind::GeoipLoad, std::move(path), std::move(message), 0};
    }
    static RoutingError geoip_without_db() { return {Kind::GeoipWithoutDb, {}, {}, 0}; }
    static RoutingError invalid_country_code(std::string code) {
        return {Kind::InvalidCountryCode, std::move(code), {}, 0};
    }

    // "routing: unknown action kind `x`", ...
    std::string display() const;
    // The variant name and its payload: InvalidPort(0), GeositeLoad("a/ads.txt", "..."), ...
    std::string debug() const;

    friend bool operator==(const RoutingError&, const RoutingError&) = default;
};

}  // namespace routing
