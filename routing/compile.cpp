// Turning the [routing] table into a RuleSet.

#include <algorithm>
#include <unordered_set>

#include <fmt/core.h>

#include "base/text.hpp"
#include "routing/rule_set.hpp"

namespace routing {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

std::expected<std::string, RoutingError> country_code(const std::string& written) {
    const std::string_view code = base::trim_unicode_whitespace(written);
    if (code.size() != 2 || !is_ascii_letter(code[0]) || !is_ascii_letter(code[1])) {
        return std::unexpected(RoutingError::invalid_country_code(written));
    }
    return std::string{ascii_upper(code[0]), ascii_upper(code[1])};
}

// The kinds holds_except has to check, in this order. Ports plus suffixes give {DomainSuffix,
// Port}. A rule of a single kind gets an empty list: the index that found it has already proved
// that kind, so nothing is left to check.
std::vector<MatchKind> kinds_of(const config::RuleConfig& rule) {
    std::vector<MatchKind> kinds;
    if (!rule.match_domain_exact.empty()) kinds.push_back(MatchKind::DomainExact);
    if (!rule.match_domain_suffix.empty()) kinds.push_back(MatchKind::DomainSuffix);
    if (!rule.match_cidr.empty()) kinds.push_back(MatchKind::Cidr);
    if (!rule.match_port.empty()) kinds.push_back(MatchKind::Port);
    if (!rule.match_process_name.empty()) kinds.push_back(MatchKind::Process);
    if (!rule.match_geosite.empty()) kinds.push_back(MatchKind::Geosite);
    if (!rule.match_geoip.empty()) kinds.push_back(MatchKind::Geoip);
    if (kinds.size() == 1) kinds.clear();
    return kinds;
}

// This needs its own test because an empty result of kinds_of also stands for a rule with exactly
// one kind. A new match field has to be added in both places.
bool is_empty_rule(const config::RuleConfig& rule) {
    return rule.match_domain_exact.empty() && rule.match_domain_suffix.empty() && rule.match_cidr.empty() &&
           rule.match_port.empty() && rule.match_process_name.empty() && rule.match_geosite.empty() &&
           rule.match_geoip.empty();
}

// Strict mode: a value an earlier rule (or an earlier place in the same rule) already
// claimed makes the rule holding the repeat unreachable. Each kind is checked over all
// rules before the next kind starts.
std::expected<void, RoutingError> check_strict(const std::vector<CompiledRule>& rules) {
    {
        std::unordered_set<std::string> seen;
        for (const auto& rule : rules) {
            for (const auto& name : rule.domain_exact) {
                if (!seen.insert(name).second) {
                    return std::unexpected(RoutingError::unreachable_rule(
                        rule.index, fmt::format("domain_exact `{}` already claimed", name)));
                }
            }
        }
    }
    {
        std::unordered_set<CidrEntry, CidrEntryHash> seen;
        for (const auto& rule : rules) {
            for (const auto& cidr : rule.cidrs) {
                if (!seen.insert(cidr).second) {
                    return std::unexpected(RoutingError::unreachable_rule(
                        rule.index, fmt::format("CIDR `{}/{}` already claimed", cidr.addr_text(), cidr.prefix)));
                }
            }
        }
    }
    {
        std::unordered_set<std::string> seen;
        for (const auto& rule : rules) {
            for (const auto& suffix : rule.domain_suffix) {
                if (!seen.insert(suffix).second) {
                    return std::unexpected(RoutingError::unreachable_rule(
                        rule.index, fmt::format("domain_suffix `{}` already claimed", suffix)));
                }
            }
        }
    }
    return {};
}

}  // namespace

// Each rule is validated, normalised and entered in the indexes in one pass, and the first fault
// ends compilation, so the order of the checks decides which error is reported. The set is local
// until the end; a failure hands out no partial result. Rules are identified everywhere by their
// position in config.rules.
std::expected<RuleSet, RoutingError> RuleSet::compile(const config::RoutingConfig& config,
                                                      std::span<const std::string> upstream_ids,
                                                      std::vector<GeositeTag> geosite_tags,
                                                      std::optional<GeoipDatabase> geoip) {
    RuleSet set;
    if (auto ok = validate_action(config.default_action, upstream_ids); !ok) return std::unexpected(ok.error());
    set.default_action_ = RouteAction::from_config(config.default_action);

    for (std::size_t index = 0; index < config.rules.size(); ++index) {
        const config::RuleConfig& in = config.rules[index];
        CompiledRule rule;
        rule.index = index;

        if (auto ok = validate_action(in.action, upstream_ids); !ok) return std::unexpected(ok.error());
        rule.action = RouteAction::from_config(in.action);
        if (is_empty_rule(in)) return std::unexpected(RoutingError::empty_rule(index));
        // Tested before the codes are read, so a missing database is reported even when the codes
        // are malformed too.
        if (!in.match_geoip.empty() && !geoip) return std::unexpected(RoutingError::geoip_without_db());
        rule.kinds = kinds_of(in);

        // Names and suffixes are lower-cased once here because decide compares them byte for byte
        // with a lower-cased query name. A trailing dot is kept: "A.B." becomes "a.b.".
        for (const auto& name : in.match_domain_exact) rule.domain_exact.push_back(base::ascii_lower(name));
        for (const auto& suffix : in.match_domain_suffix) rule.domain_suffix.push_back(base::ascii_lower(suffix));
        for (const auto& text : in.match_cidr) {
            auto cidr = parse_cidr(text);
            if (!cidr) return std::unexpected(cidr.error());
            rule.cidrs.push_back(*cidr);
        }
        for (std::uint16_t port : in.match_port) {
            if (port == 0) return std::unexpected(RoutingError::invalid_port(port));
            rule.ports.push_back(port);
        }
        // Kept in the written case; the comparisons in decide.cpp ignore ASCII case.
        rule.process_names = in.match_process_name;
        for (const auto& tag_name : in.match_geosite) {
            auto it = std::find_if(geosite_tags.begin(), geosite_tags.end(),
                                   [&](const GeositeTag& tag) { return tag.name == tag_name; });
            if (it == geosite_tags.end()) return std::unexpected(RoutingError::unknown_geosite_tag(tag_name));
            // A tag is stored as its position in geosite_tags, which stays valid because the
            // vector is later moved as a whole. Reordering or filtering it after this point would
            // redirect the rules.
            rule.geosite.push_back(static_cast<std::size_t>(it - geosite_tags.begin()));
        }
        for (const auto& written : in.match_geoip) {
            auto code = country_code(written);
            if (!code) return std::unexpected(code.error());
            rule.geoip.push_back(std::move(*code));
        }

        // Rules are visited in ascending order, so every list built below is in rule order, which
        // decide relies on to let the earlier rule win within a list. A name repeated in one rule
        // adds its index twice, which does no more than repeat a check.
        if (!rule.process_names.empty()) set.process_rules_.push_back(index);
        for (const auto& name : rule.domain_exact) set.exact_index_[name].push_back(index);
        for (std::size_t p = 0; p < rule.domain_suffix.size(); ++p) {
            set.suffix_index_.push_back(SuffixEntry{rule.domain_suffix[p], index, p});
        }
        for (const auto& cidr : rule.cidrs) {
            auto& table = cidr.family == CidrEntry::kIpv4 ? set.cidr_v4_ : set.cidr_v6_;
            table.entry(cidr.addr, cidr.prefix).push_back(index);
        }
        if (!rule.ports.empty()) set.port_rules_.push_back(index);
        for (std::size_t tag : rule.geosite) set.geosite_index_.emplace_back(index, tag);
        if (!rule.geoip.empty()) set.geoip_index_.push_back(GeoipEntry{rule.geoip, index});

        // The move empties the local rule, so all the index entries above have to be made first.
        set.rules_.push_back(std::move(rule));
    }

    // decide takes the first suffix entry that holds, so the order is the precedence: the longest
    // suffix, then the earlier rule, then the earlier place in that rule. The last two keys also
    // make the result independent of std::sort being unstable.
    std::sort(set.suffix_index_.begin(), set.suffix_index_.end(), [](const SuffixEntry& a, const SuffixEntry& b) {
        if (a.suffix.size() != b.suffix.size()) return a.suffix.size() > b.suffix.size();
        if (a.rule != b.rule) return a.rule < b.rule;
        return a.position < b.position;
    });
    set.geosite_tags_ = std::move(geosite_tags);
    set.geoip_ = std::move(geoip);

    // Runs on the finished rules, so every validation error takes precedence over a repeated
    // value.
    if (config.strict) {
        if (auto ok = check_strict(set.rules_); !ok) return std::unexpected(ok.error());
    }
    return set;
}

const RuleList* RuleSet::cidr_rules(const CidrEntry& network) const {
    const auto& table = network.family == CidrEntry::kIpv4 ? cidr_v4_ : cidr_v6_;
    return table.find_exact(network.addr, network.prefix);
}

}  // namespace routing
