/*
 * Turns one DNS request into reply bytes, or into silence when the request cannot or must not be
 * answered. handle_dns_query parses the question and asks the rule set for an action on the name;
 * for address queries answer_a then chooses between a refusal, a fake address from the pool and a
 * real lookup upstream. Queries share one state object, built by make_dns_server_state, whose pool
 * and lookup counter change as they run.
 */
#include "dns/policy.hpp"

#include <algorithm>
#include <span>

#include "base/target_addr.hpp"
#include "base/text.hpp"
#include "dns/wire.hpp"

namespace dns {
namespace {

using Reply = std::optional<std::vector<std::uint8_t>>;
using ActionKind = routing::RouteAction::Kind;

// The request and its one readable question, which every reply echoes.
struct Request {
    // Both members are references, so a Request must not outlive what it was built from.
    // handle_dns_query keeps the two in its own coroutine frame and awaits each helper, which
    // keeps them valid across suspensions.
    const std::vector<std::uint8_t>& bytes;
    const DnsQuestion& question;

    std::vector<std::uint8_t> error(std::uint8_t rcode) const {
        return dns_error_response(bytes, question.question_start, question.question_end, rcode);
    }
    std::vector<std::uint8_t> answer(std::span<const base::Ipv4Addr> addrs, std::uint32_t ttl) const {
        return dns_answer_response(bytes, question.question_start, question.question_end, addrs, ttl);
    }
};

// Answering may evict the oldest name from the pool. The span covers a local variable, so the
// reply has to be built before returning.
std::vector<std::uint8_t> fake_answer(const DnsServerState& state, const Request& req, std::uint32_t ttl) {
    const base::Ipv4Addr addr = state.pool->allocate(req.question.name);
    return req.answer(std::span<const base::Ipv4Addr>(&addr, 1), ttl);
}

// A null geo-local resolver means no suffixes were configured, and every name then goes to the
// direct one. The returned reference is owned by the state.
const UpstreamResolver& resolver_for(const DnsServerState& state, std::string_view name) {
    if (state.geo_local_resolver) {
        for (const auto& suffix : state.geo_local_suffixes) {
            if (name_has_suffix(name, suffix)) return *state.geo_local_resolver;
        }
    }
    return *state.direct_resolver;
}

// One of the state's real-lookup slots for as long as it lives.
class LookupSlot {
public:
    // fetch_add yields the count before the increment: with a limit of 2, callers seeing 0 and 1
    // get a slot and one seeing 2 does not. A refused caller is counted too, which is why the
    // destructor decrements unconditionally. Relaxed order is enough because the counter guards no
    // other data.
    explicit LookupSlot(const DnsServerState& state) : count_(state.real_lookups) {
        taken_ = count_->fetch_add(1, std::memory_order_relaxed) < state.max_real_lookups;
    }
    // A copy would decrement the counter a second time.
    LookupSlot(const LookupSlot&) = delete;
    LookupSlot& operator=(const LookupSlot&) = delete;
    ~LookupSlot() { count_->fetch_sub(1, std::memory_order_relaxed); }
    bool taken() const { return taken_; }

private:
    std::shared_ptr<std::atomic<std::size_t>> count_;
    bool taken_ = false;
};

// Real addresses from outside the tunnel. With `pin`, the host routes exist before the
// reply does, so the application's first connection already bypasses the adapter.
rt::Task<std::vector<std::uint8_t>> real_answer(const DnsServerState& state, const Request& req, bool pin) {
    // Held in the coroutine frame, so the slot spans the lookup and the route pinning. Excess
    // queries do not queue; they fail at once.
    const LookupSlot slot(state);
    if (!slot.taken()) co_return req.error(kRcodeServFail);
    auto resolved = co_await resolver_for(state, req.question.name).resolve(req.question.name, kTypeA);
    if (!resolved) co_return req.error(kRcodeServFail);
    std::vector<base::Ipv4Addr> v4;
    for (const auto& ip : *resolved) {
        if (ip.is_v4()) v4.push_back(ip.v4());
    }
    // The list may be empty here, when the name resolved to IPv6 addresses only; the reply then
    // carries no address.
    if (pin && state.pin_host_routes) co_await (*state.pin_host_routes)(v4);
    co_return req.answer(v4, state.pool->ttl_secs());
}

rt::Task<std::vector<std::uint8_t>> answer_a(const DnsServerState& state, const Request& req, ActionKind action) {
    const std::string& name = req.question.name;
    // Tested before the Direct cases, so these names get a fake address even under a Direct rule;
    // only Block overrides that.
    if (name_has_suffix(name, kVoiceMediaSuffix)) {
        if (action == ActionKind::Block) co_return req.error(kRcodeNxDomain);
        co_return fake_answer(state, req, kVoiceMediaTtlSecs);
    }
    if (action == ActionKind::Block) co_return req.error(kRcodeNxDomain);
    // Takes precedence over fake_direct: with both flags set, a Direct name still gets its real,
    // pinned addresses.
    if (action == ActionKind::Direct && state.split_direct_real_dns) co_return co_await real_answer(state, req, true);
    if (action == ActionKind::Direct && !state.fake_direct) co_return co_await real_answer(state, req, false);
    co_return fake_answer(state, req, state.pool->ttl_secs());
}

}  // namespace

// Both parameters are taken by value so that the coroutine frame owns them while it is suspended.
// An empty result means no reply is sent.
rt::Task<Reply> handle_dns_query(std::shared_ptr<const DnsServerState> state, std::vector<std::uint8_t> request) {
    const auto header = read_dns_header(request);
    if (!header) co_return std::nullopt;
    // A response is never answered: answering one would let two servers (or a spoofed
    // source) keep each other busy.
    if ((header->flags & kFlagQr) != 0) co_return std::nullopt;
    const auto question = parse_dns_question(request);
    if (!question) co_return std::nullopt;
    const Request req{request, *question};
    // Checked only after parsing, because the refusal echoes the question.
    if (header->qdcount != 1) co_return req.error(kRcodeRefused);

    // Only domain conditions can hold for a question: it has no port, process or address.
    const routing::RouteQuery query{base::TargetAddr::domain(question->name), std::nullopt, 0};
    const ActionKind action = state->rules->decide(query).action.kind;

    switch (question->qtype) {
        case kTypeA:
            co_return co_await answer_a(*state, req, action);
        case kTypeAaaa:
            // No IPv6 address, fake or real, is ever handed out.
            if (action == ActionKind::Block) co_return req.error(kRcodeNxDomain);
            // An empty address list rather than NXDOMAIN, which would deny the name for A queries
            // as well.
            co_return dns_answer_response(request, question->question_start, question->question_end,
                                          std::span<const base::Ipv6Addr>{}, state->pool->ttl_secs());
        // Other query types get the no-error code whatever the action, even for a blocked name.
        default:
            co_return req.error(kRcodeNoError);
    }
}

std::shared_ptr<const DnsServerState> make_dns_server_state(config::DnsConfig dns,
                                                            std::shared_ptr<const routing::RuleSet> rules,
                                                            std::shared_ptr<FakeIpPool> pool,
                                                            std::optional<HostRouteHook> pin_host_routes,
                                                            UdpSocketHook resolver_socket_hook) {
    auto resolver = [&](std::vector<base::SocketAddr> servers) {
        // One loopback server is enough to drop the socket hook for the whole client. This has to
        // be computed before the list is moved away.
        const bool loopback = std::any_of(servers.begin(), servers.end(),
                                          [](const base::SocketAddr& s) { return s.ip.is_loopback(); });
        return std::make_shared<UdpDnsClient>(std::move(servers), DnsClientTiming{},
                                              loopback ? UdpSocketHook{} : resolver_socket_hook);
    };
    auto state = std::make_shared<DnsServerState>();
    state->geo_local_suffixes = std::move(dns.geo_local_suffixes);
    state->rules = std::move(rules);
    state->pool = std::move(pool);
    state->direct_resolver = resolver(direct_dns_servers(dns.upstream_direct));
    // Reads the state's copy, since the suffixes in dns have already been moved from.
    if (!state->geo_local_suffixes.empty())
        state->geo_local_resolver = resolver(geo_local_dns_servers(dns.upstream_geo_local));
    if (dns.split_direct_real_dns) state->pin_host_routes = std::move(pin_host_routes);
    state->fake_direct = dns.fake_direct;
    state->split_direct_real_dns = dns.split_direct_real_dns;
    return state;
}

bool name_has_suffix(std::string_view name, std::string_view suffix) {
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    const std::string lower = base::ascii_lower(name);
    if (lower == suffix) return true;
    // The strict size test keeps the index in range: for "a.test" and "test" it is 6 - 4 - 1 = 1,
    // the dot.
    return lower.size() > suffix.size() && lower.ends_with(suffix) &&
           lower[lower.size() - suffix.size() - 1] == '.';
}

}  // namespace dns
