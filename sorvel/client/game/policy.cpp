/*
 * Matches a UDP target against ordered rules, from narrow address and host matches to a broad
 * fallback for Marathon executables, and turns policy outcomes into log lines. The rules keep no
 * state. The log shares a table of last write times, guarded by a mutex, and an atomic refusal
 * count. A game_policy line must first claim its key's window and is written after the lock is
 * released; refusal lines bypass the table and are not throttled. The sink can therefore be
 * entered by several threads at once.
 */
#include "sorvel/client/game/policy.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "base/target_addr.hpp"
#include "base/target_fmt.hpp"
#include "base/text.hpp"
#include "dns/fake_ip_pool.hpp"

namespace client::game {
namespace {

using base::TargetAddr;

constexpr std::uint16_t kSsdpPort = 1900;
constexpr std::uint16_t kMdnsPort = 5353;
constexpr std::uint16_t kFirstUnprivilegedPort = 1024;

// The public test of the fallback profile: unlike is_public_target, the fake-IP range
// does not count, since a fake address never reaches a real server.
bool is_profile_public_target(const TargetAddr& target) {
    if (target.is_ipv4()) {
        const base::Ipv4Addr addr = target.as_ipv4();
        return !is_private_or_local_ipv4(addr) && !dns::FakeIpPool::in_fake_range(addr);
    }
    return is_public_target(target);
}

bool in_marathon_realtime_prefix(const TargetAddr& target) {
    // The address kind is tested first, so as_ipv4 is read only from an IPv4 target; a domain or
    // IPv6 target gives false.
    return target.is_ipv4() && std::ranges::any_of(tables::MARATHON_REALTIME_PREFIXES, [&](const Ipv4Block& b) {
               return b.contains(target.as_ipv4());
           });
}

// The decision holds only a view of the word, so it must outlive the decision; the callers here
// pass static constants.
GamePolicyDecision native(std::string_view why) { return {why, GamePolicyAction::NativeUdp}; }

}  // namespace

std::string_view action_text(GamePolicyAction action) {
    switch (action) {
        case GamePolicyAction::NativeUdp: return "NATIVE_UDP";
        case GamePolicyAction::Drop: return "DROP";
    }
    // Reached only by a value outside the enumerators. Without a default label the compiler can
    // still warn when a new action lacks a case.
    return "DROP";
}

std::string unavailable::side_channel_unavailable(std::string_view error_text) {
    return fmt::format("native UDP side-channel unavailable: {}", error_text);
}

std::optional<GamePolicyDecision> native_udp_profile_for(const PlayrushNames& playrush_process_names, AppName app,
                                                         const TargetAddr& target, std::uint16_t port) {
    if (!has_marathon_process_name(playrush_process_names)) return std::nullopt;
    if (in_marathon_realtime_prefix(target) && kMarathonRealtimePorts.contains(port)) {
        return native(reason::kMarathonProfileNativeUdp);
    }
    if (target.is_domain() && is_marathon_qos_host(target.as_domain(), port)) {
        return native(reason::kMarathonQosNativeUdp);
    }
    if (kSteamPorts.contains(port) &&
        ((target.is_ipv4() && valve_relay_cidr(target.as_ipv4())) ||
         (target.is_domain() && is_steam_domain(target.as_domain())))) {
        return native(reason::kValveRelayNativeUdp);
    }
    if (target.is_ipv6() || !is_profile_public_target(target)) return std::nullopt;
    // The fallback needs a known app. Port 1023 is refused and 1024 accepted; 1900 and 5353 lie
    // above that floor, so they need their own tests.
    if (app && is_marathon_executable(*app) && port >= kFirstUnprivilegedPort && port != kSsdpPort &&
        port != kMdnsPort) {
        return native(reason::kMarathonNativeUdpFallback);
    }
    return std::nullopt;
}

GamePolicyLog::GamePolicyLog(const base::MonotonicClock& clock, diag::LineSink sink)
    : clock_(&clock), sink_(std::move(sink)) {}

void GamePolicyLog::log_game_policy(const config::ResolvedClientConfig& config, AppName app, const TargetAddr& target,
                                    std::uint16_t port, const GamePolicyDecision& decision) {
    const std::string_view app_text = app ? *app : std::string_view("unknown");
    const std::string target_text = base::fmt_target(target, port);
    const std::string_view decision_text = action_text(decision.action);
    // The enabled flag is printed but is not part of the key, so a change of the flag alone writes
    // no new line inside the window.
    if (!claim_window(fmt::format("{}|{}|{}|{}", app_text, target_text, decision_text, decision.reason))) return;
    write_line(fmt::format(
        "game_policy app={} target={} decision={} reason={} policy_version={} build_id={} "
        "native_udp_game_realtime_enabled={}",
        app_text, target_text, decision_text, decision.reason, kPolicyVersion, kPolicyBuildId,
        config.native_udp_game_realtime_enabled));
}

void GamePolicyLog::log_legacy_udp_associate_refused(const config::ResolvedClientConfig& config,
                                                     const TargetAddr& target, std::uint16_t port) {
    if (is_marathon_realtime_target(config, target, port)) {
        log_playrush_udp_unavailable(target, port, unavailable::kLegacyAssociateForbidden);
        return;
    }
    write_line(fmt::format("tun-udp: drop game UDP target {}; legacy UDP_ASSOCIATE is disabled for game traffic",
                           base::fmt_target(target, port)));
}

void GamePolicyLog::log_playrush_udp_unavailable(const TargetAddr& target, std::uint16_t port,
                                                 std::string_view reason) {
    refusals_.fetch_add(1, std::memory_order_relaxed);
    write_line(fmt::format(
        "Playrush UDP unavailable for {}; legacy UDP_ASSOCIATE fallback is forbidden to avoid high ping ({})",
        base::fmt_target(target, port), reason));
}

std::size_t GamePolicyLog::throttle_entries() const {
    std::lock_guard lock(mutex_);
    return last_written_.size();
}

bool GamePolicyLog::claim_window(std::string key) {
    const base::MonoTime now = clock_->now();
    const auto expired = [now](base::MonoTime stored) {
        // The cast drops fractions, so 9.9 s counts as 9 and still throttles. The first test keeps
        // a later stored instant from counting as expired.
        return stored <= now && std::chrono::duration_cast<std::chrono::seconds>(now - stored) >= kWindow;
    };
    std::lock_guard lock(mutex_);
    auto [it, inserted] = last_written_.try_emplace(std::move(key), now);
    if (!inserted) {
        // A stored instant later than ours comes from a caller that read the clock after
        // us and claimed first; its line is the newer one.
        if (!expired(it->second)) return false;
        it->second = now;
        return true;
    }
    // Keys whose window has passed throttle nothing any more. Pruning waits until the
    // table has doubled since the last pass, so a burst of distinct live keys costs
    // amortised constant time per insert rather than a scan each.
    if (last_written_.size() > prune_at_) {
        std::erase_if(last_written_, [&](const auto& entry) { return expired(entry.second); });
        // If all 4097 keys are live, the next pass waits until the table exceeds 8194; if one key
        // is left, the limit returns to 4096. The key just inserted carries now, so it survives
        // the pass.
        prune_at_ = std::max(kPruneThreshold, 2 * last_written_.size());
    }
    return true;
}

void GamePolicyLog::write_line(std::string line) const {
    // The newline joins the text before the call, so the sink gets each line whole.
    line.push_back('\n');
    sink_(line);
}

GamePolicyLog& process_game_policy_log() {
    // The heap object is left alive on purpose, so code that logs during static destruction still
    // finds a valid log.
    static GamePolicyLog* const log = new GamePolicyLog(
        base::system_clock(), [](std::string_view line) { diag::write_line_to(stderr, line); });
    return *log;
}

}  // namespace client::game
