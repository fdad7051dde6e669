/*
 * Renders a RoutingError in two forms: display() gives a sentence prefixed with "routing: ",
 * debug() the variant name with its payload. Both switch on kind and read just the fields that
 * kind's factory fills, so a new kind needs a case in each, using the same fields as its factory.
 */
#include "routing/error.hpp"

#include <fmt/core.h>

#include "base/debug.hpp"

namespace routing {

std::string RoutingError::display() const {
    // With no default label, compilers can warn about an enumerator that lacks a case. The return
    // after the switch serves values outside the enumeration.
    switch (kind) {
        case Kind::UnknownActionKind: return fmt::format("routing: unknown action kind `{}`", text);
        case Kind::ProxyWithoutUpstream: return "routing: proxy/chain action without `upstream`";
        case Kind::UpstreamNotAllowed: return "routing: `upstream` only applies to proxy/chain actions";
        case Kind::UnknownUpstream: return fmt::format("routing: unknown upstream `{}`", text);
        case Kind::InvalidCidr: return fmt::format("routing: invalid CIDR `{}`", text);
        // The factory takes a 16-bit port, so the one value it can pass outside the stated range
        // is 0, which prints as `0`.
        case Kind::InvalidPort: return fmt::format("routing: invalid port `{}` (expected 1..65535)", number);
        // The index is printed as stored, without adding one: empty_rule(0) reads "rule #0".
        case Kind::EmptyRule: return fmt::format("routing: rule #{} declares no match_* fields", number);
        case Kind::UnreachableRule: return fmt::format("routing: rule #{} is unreachable: {}", number, message);
        case Kind::GeositeLoad: return fmt::format("routing: failed to load geosite `{}`: {}", text, message);
        case Kind::UnknownGeositeTag: return fmt::format("routing: match_geosite references unknown tag `{}`", text);
        case Kind::GeoipLoad: return fmt::format("routing: failed to load geoip `{}`: {}", text, message);
        case Kind::GeoipWithoutDb: return "routing: match_geoip used but `geoip_db_path` is not set";
        case Kind::InvalidCountryCode:
            return fmt::format("routing: invalid ISO 3166-1 country code `{}` (expected two letters)", text);
    }
    return "routing: unknown error";
}

std::string RoutingError::debug() const {
    using base::debug_str;
    // Strings go through debug_str and numbers are printed bare, as in InvalidPort(0). Kinds
    // without a payload give the name alone, with no parentheses.
    switch (kind) {
        case Kind::UnknownActionKind: return fmt::format("UnknownActionKind({})", debug_str(text));
        case Kind::ProxyWithoutUpstream: return "ProxyWithoutUpstream";
        case Kind::UpstreamNotAllowed: return "UpstreamNotAllowed";
        case Kind::UnknownUpstream: return fmt::format("UnknownUpstream({})", debug_str(text));
        case Kind::InvalidCidr: return fmt::format("InvalidCidr({})", debug_str(text));
        case Kind::InvalidPort: return fmt::format("InvalidPort({})", number);
        case Kind::EmptyRule: return fmt::format("EmptyRule({})", number);
        case Kind::UnreachableRule: return fmt::format("UnreachableRule({}, {})", number, debug_str(message));
        // The path comes first and the reason second, the same order as the factory's parameters.
        case Kind::GeositeLoad: return fmt::format("GeositeLoad({}, {})", debug_str(text), debug_str(message));
        case Kind::UnknownGeositeTag: return fmt::format("UnknownGeositeTag({})", debug_str(text));
        case Kind::GeoipLoad: return fmt::format("GeoipLoad({}, {})", debug_str(text), debug_str(message));
        case Kind::GeoipWithoutDb: return "GeoipWithoutDb";
        case Kind::InvalidCountryCode: return fmt::format("InvalidCountryCode({})", debug_str(text));
    }
    return "RoutingError";
}

}  // namespace routing
