#pragma once
// The compiled rule set: the [routing] table turned into one index per condition kind,
// and the decision that classifies one target against it.
//
// The decision is not "first rule in file order wins". It runs one step per condition
// kind in a fixed order (process, exact name, suffix, geosite, CIDR, GeoIP, port), each
// driven by that kind's index; the first rule found whose other conditions also hold
// decides. Within the CIDR step only the longest stored network that contains the address
// takes part.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/target_addr.hpp"
#include "routing/action.hpp"
#include "routing/cidr.hpp"
#include "routing/error.hpp"
#include "routing/geoip.hpp"
#include "routing/geosite.hpp"
#include "routing/prefix_table.hpp"
#include "config/records.hpp"

namespace routing {

// A condition kind; also the reason of a decision.
enum class MatchKind : std::uint8_t {
    Process = 1,
    DomainExact = 2,
    DomainSuffix = 3,
    Cidr = 4,
    Port = 5,
    Geosite = 6,
    Geoip = 7,
    Default = 8,  // no rule decided
};

struct CompiledRule {
    RouteAction action;
    // One entry per non-empty match list, in the order DomainExact, DomainSuffix, Cidr,
    // Port, Process, Geosite, Geoip; empty for a rule with exactly one kind, whose index
    // hit is then a full match.
    std::vector<MatchKind> kinds;
    std::vector<std::string> domain_exact;   // ASCII-lower-cased, otherwise as written
    std::vector<std::string> domain_suffix;  // ASCII-lower-cased, otherwise as written
    std::vector<CidrEntry> cidrs;
    std::vector<std::uint16_t> ports;        // never 0
    std::vector<std::string> process_names;  // as written; compared ignoring ASCII case
    std::vector<std::size_t> geosite;        // positions in the rule set's geosite_tags
    std::vector<std::string> geoip;          // two upper-case letters each
    std::size_t index = 0;                   // position in [routing].rules
};

struct SuffixEntry {
    std::string suffix;  // lower case
    std::size_t rule = 0;
    std::size_t position = 0;  // within the rule's domain_suffix

    friend bool operator==(const SuffixEntry&, const SuffixEntry&) = default;
};

struct GeoipEntry {
    std::vector<std::string> codes;
    std::size_t rule = 0;
};

struct RouteQuery {
    base::TargetAddr target;
    std::optional<std::string> process_name;  // lower case, as the process lookup gives it
    std::uint16_t port = 0;                   // 0: none
};

struct RuleMatch {
    bool matched = false;
    std::size_t rule_index = 0;  // meaningful only when matched
    RouteAction action;
    MatchKind reason = MatchKind::Default;
};

using RuleList = std::vector<std::size_t>;

class RuleSet {
public:
    // Compiles `config` against the configured upstream ids; takes the loaded geosite tags
    // and GeoIP database and keeps them for the decisions. Stops at the first error.
    static std::expected<RuleSet, RoutingError> compile(const config::RoutingConfig& config,
                                                        std::span<const std::string> upstream_ids,
                                                        std::vector<GeositeTag> geosite_tags,
                                                        std::optional<GeoipDatabase> geoip);

    // Classifies one target. Never fails, never blocks, takes no lock.
    RuleMatch decide(const RouteQuery& query) const;

    // The CIDR step alone: the rules of the longest stored network containing `ip` whose
    // other conditions hold for `query`.
    std::optional<RuleMatch> match_cidr_index(const base::IpAddr& ip, const RouteQuery& query) const;

    // Whether every condition kind of `rule` other than `skipped` holds for `query`.
    bool matches_except(const CompiledRule& rule, MatchKind skipped, const RouteQuery& query) const;

    const RouteAction& default_action() const { return default_action_; }
    const std::vector<CompiledRule>& rules() const { return rules_; }
    const RuleList& process_rules() const { return process_rules_; }
    const std::vector<SuffixEntry>& suffix_index() const { return suffix_index_; }
    const std::unordered_map<std::string, RuleList, StringHash, std::equal_to<>>& exact_index() const {
        return exact_index_;
    }
    // The rule list stored for exactly this network, or null.
    const RuleList* cidr_rules(const CidrEntry& network) const;
    const std::vector<std::pair<std::size_t, std::size_t>>& geosite_index() const { return geosite_index_; }
    const std::vector<GeoipEntry>& geoip_index() const { return geoip_index_; }
    const RuleList& port_rules() const { return port_rules_; }
    const std::vector<GeositeTag>& geosite_tags() const { return geosite_tags_; }
    const std::optional<GeoipDatabase>& geoip() const { return geoip_; }

private:
    struct Context;  // one decision's lower-cased name and GeoIP answer, computed once

    RuleSet() = default;
    bool holds_except(const CompiledRule& rule, MatchKind skipped, Context& ctx) const;
    std::optional<RuleMatch> cidr_step(const base::IpAddr& ip, Context& ctx) const;
    RuleMatch hit(std::size_t rule, MatchKind reason) const;

    RouteAction default_action_;
    std::vector<CompiledRule> rules_;
    RuleList process_rules_;
    std::vector<SuffixEntry> suffix_index_;
    std::unordered_map<std::string, RuleList, StringHash, std::equal_to<>> exact_index_;
    PrefixTable<RuleList> cidr_v4_{32};
    PrefixTable<RuleList> cidr_v6_{128};
    std::vector<std::pair<std::size_t, std::size_t>> geosite_index_;  // (rule, tag)
    std::vector<GeoipEntry> geoip_index_;
    RuleList port_rules_;
    std::vector<GeositeTag> geosite_tags_;
    std::optional<GeoipDatabase> geoip_;
};

// The rule set's own suffix test: equal texts; otherwise, only when the suffix is shorter
// than the name, both without trailing dots are equal or the name ends with "." and the
// suffix. Both are compared as bytes.
bool matches_domain_suffix(std::string_view name, std::string_view suffix);

bool port_list_contains(std::uint16_t port, std::span<const std::uint16_t> ports);

}  // namespace routing
