// Classifying one target against the compiled rule set.

#include <algorithm>

#include "base/text.hpp"
#include "routing/rule_set.hpp"

namespace routing {

// Matches the suffix itself or a name below it, at a label boundary only. For suffix "b.c",
// "a.b.c" matches because the character before the suffix, at 5 - 3 - 1 = 1, is a dot; "xb.c" has
// an 'x' there and does not. The comparison is case-sensitive, so callers pass both sides
// lower-cased.
bool matches_domain_suffix(std::string_view name, std::string_view suffix) {
    if (name == suffix) return true;
    if (suffix.size() >= name.size()) return false;
    while (!suffix.empty() && suffix.back() == '.') suffix.remove_suffix(1);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    if (name == suffix) return true;
    return suffix.size() < name.size() && name.ends_with(suffix) && name[name.size() - suffix.size() - 1] == '.';
}

bool port_list_contains(std::uint16_t port, std::span<const std::uint16_t> ports) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

// What one decision computes at most once: the lower-cased name of a domain target, the
// address of an address target, and that address's country.
struct RuleSet::Context {
    // A reference, so the query has to outlive the context. Each decision makes its own context,
    // which is why caching in it needs no lock even when threads share the rule set.
    const RouteQuery& query;
    std::optional<std::string> name;
    std::optional<base::IpAddr> ip;
    // Kept apart from country_code because an empty code can also mean that the lookup was done
    // and found nothing; the flag stops it from being repeated.
    bool country_known = false;
    std::optional<std::string> country_code;

    explicit Context(const RouteQuery& q) : query(q) {
        switch (q.target.kind()) {
            case base::TargetAddr::Kind::Domain: name = base::ascii_lower(q.target.as_domain()); break;
            case base::TargetAddr::Kind::Ipv4: ip = base::IpAddr(q.target.as_ipv4()); break;
            case base::TargetAddr::Kind::Ipv6: ip = base::IpAddr(q.target.as_ipv6()); break;
        }
    }

    const std::optional<std::string>& country(const std::optional<GeoipDatabase>& db) {
        if (!country_known) {
            country_known = true;
            if (db && ip) country_code = db->country(*ip);
        }
        return country_code;
    }
};

namespace {

bool any_of(const std::vector<std::string>& values, auto&& pred) {
    return std::any_of(values.begin(), values.end(), pred);
}

}  // namespace

// All kinds of the rule except the skipped one must hold, while within a kind one matching value
// is enough. The caller must already have proved the skipped kind: a single-kind rule has an empty
// list and passes at once. A kind the target cannot have, such as a network for a domain target,
// fails.
bool RuleSet::holds_except(const CompiledRule& rule, MatchKind skipped, Context& ctx) const {
    for (MatchKind kind : rule.kinds) {
        if (kind == skipped) continue;
        bool holds = false;
        switch (kind) {
            case MatchKind::Process:
                holds = ctx.query.process_name && any_of(rule.process_names, [&](const std::string& p) {
                            return base::ascii_iequals(p, *ctx.query.process_name);
                        });
                break;
            case MatchKind::DomainExact:
                holds = ctx.name && any_of(rule.domain_exact, [&](const std::string& n) { return n == *ctx.name; });
                break;
            case MatchKind::DomainSuffix:
                holds = ctx.name && any_of(rule.domain_suffix,
                                           [&](const std::string& s) { return matches_domain_suffix(*ctx.name, s); });
                break;
            case MatchKind::Cidr:
                holds = ctx.ip && std::any_of(rule.cidrs.begin(), rule.cidrs.end(),
                                              [&](const CidrEntry& c) { return c.contains(*ctx.ip); });
                break;
            case MatchKind::Port: holds = port_list_contains(ctx.query.port, rule.ports); break;
            case MatchKind::Geosite:
                holds = ctx.name && std::any_of(rule.geosite.begin(), rule.geosite.end(),
                                                [&](std::size_t tag) { return geosite_tags_[tag].matches(*ctx.name); });
                break;
            case MatchKind::Geoip: {
                // The lookup happens only when a rule gets this far, and its result is reused by
                // later rules and by the geoip step of decide.
                const auto& country = ctx.country(geoip_);
                holds = country && any_of(rule.geoip, [&](const std::string& c) { return c == *country; });
                break;
            }
            // Leaves holds false; kinds_of does not put this kind in a rule.
            case MatchKind::Default: break;
        }
        if (!holds) return false;
    }
    return true;
}

bool RuleSet::matches_except(const CompiledRule& rule, MatchKind skipped, const RouteQuery& query) const {
    Context ctx(query);
    return holds_except(rule, skipped, ctx);
}

// The index must be one of rules_, as those stored in the indexes are.
RuleMatch RuleSet::hit(std::size_t rule, MatchKind reason) const {
    return RuleMatch{true, rule, rules_[rule].action, reason};
}

std::optional<RuleMatch> RuleSet::cidr_step(const base::IpAddr& ip, Context& ctx) const {
    const auto& table = ip.is_v4() ? cidr_v4_ : cidr_v6_;
    const auto longest = table.longest_match(addr_bytes(ip));
    if (!longest) return std::nullopt;
    for (std::size_t rule : *longest->value) {
        if (holds_except(rules_[rule], MatchKind::Cidr, ctx)) return hit(rule, MatchKind::Cidr);
    }
    return std::nullopt;
}

// The network is looked up for ip, but the other conditions are judged by the query's own target.
// With a domain query the context has no address, so a rule that also needs a country does not
// hold.
std::optional<RuleMatch> RuleSet::match_cidr_index(const base::IpAddr& ip, const RouteQuery& query) const {
    Context ctx(query);
    return cidr_step(ip, ctx);
}

// The steps are ordered by kind and the first hit ends the decision, so the kind outranks the rule
// number: a suffix match in rule 5 beats a port match in rule 0. A rule of several kinds is
// entered in the index of each, and can therefore be hit at any of those steps once its remaining
// kinds hold.
RuleMatch RuleSet::decide(const RouteQuery& query) const {
    Context ctx(query);

    if (query.process_name) {
        for (std::size_t rule : process_rules_) {
            const bool named = any_of(rules_[rule].process_names, [&](const std::string& p) {
                return base::ascii_iequals(p, *query.process_name);
            });
            if (named && holds_except(rules_[rule], MatchKind::Process, ctx)) return hit(rule, MatchKind::Process);
        }
    }

    if (ctx.name) {
        const std::string& name = *ctx.name;
        if (auto it = exact_index_.find(name); it != exact_index_.end()) {
            for (std::size_t rule : it->second) {
                if (holds_except(rules_[rule], MatchKind::DomainExact, ctx)) return hit(rule, MatchKind::DomainExact);
            }
        }
        // Longest suffix first. When an entry matches but its rule's other conditions fail, the
        // scan goes on to shorter suffixes.
        for (const SuffixEntry& entry : suffix_index_) {
            if (matches_domain_suffix(name, entry.suffix) &&
                holds_except(rules_[entry.rule], MatchKind::DomainSuffix, ctx)) {
                return hit(entry.rule, MatchKind::DomainSuffix);
            }
        }
        // Entries are in rule order, so the first tag that matches belongs to the earliest rule
        // that holds.
        for (const auto& [rule, tag] : geosite_index_) {
            if (geosite_tags_[tag].matches(name) && holds_except(rules_[rule], MatchKind::Geosite, ctx)) {
                return hit(rule, MatchKind::Geosite);
            }
        }
    }

    if (ctx.ip) {
        if (auto m = cidr_step(*ctx.ip, ctx)) return *m;
        if (geoip_) {
            // An address without a known country skips all geoip rules and goes on to the ports.
            if (const auto& country = ctx.country(geoip_)) {
                for (const GeoipEntry& entry : geoip_index_) {
                    if (std::find(entry.codes.begin(), entry.codes.end(), *country) == entry.codes.end()) continue;
                    if (holds_except(rules_[entry.rule], MatchKind::Geoip, ctx))
                        return hit(entry.rule, MatchKind::Geoip);
                }
            }
        }
    }

    // Reached by domain and address targets alike when nothing more specific has hit.
    for (std::size_t rule : port_rules_) {
        if (port_list_contains(query.port, rules_[rule].ports) && holds_except(rules_[rule], MatchKind::Port, ctx)) {
            return hit(rule, MatchKind::Port);
        }
    }

    // The 0 is only a filler and not rule #0; callers have to look at matched before using the
    // index.
    return RuleMatch{false, 0, default_action_, MatchKind::Default};
}

}  // namespace routing
