#pragma once
// Game policy: which targets of a Marathon player get a native UDP profile, the record
// of a policy outcome, its throttled "game_policy" line, and the lines and process-wide
// count of game datagrams refused the legacy UDP association (the control pipe's status
// reply turns a non-zero count into its Playrush warning).
//
// Every line here goes to standard error unconditionally, one line each; route verbosity
// does not apply. The free functions use one process-wide GamePolicyLog; tests build
// their own over a FakeClock and a recording sink.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/target_addr.hpp"
#include "base/build_id.hpp"
#include "base/clock.hpp"
#include "config/resolved.hpp"
#include "diag/log.hpp"
#include "sorvel/client/game/classify.hpp"

namespace client::game {

// Printed in every game_policy line and in the start-up configuration line.
inline constexpr std::string_view kPolicyVersion = "playrush_reliable_udp_proxy_v22";
inline constexpr std::string_view kPolicyBuildId = base::kBuildId;

enum class GamePolicyAction { NativeUdp, Drop };

// "NATIVE_UDP" or "DROP".
std::string_view action_text(GamePolicyAction action);

// The outcome of a policy decision; `reason` is one of the static words below.
struct GamePolicyDecision {
    std::string_view reason;
    GamePolicyAction action = GamePolicyAction::NativeUdp;
    friend bool operator==(const GamePolicyDecision&, const GamePolicyDecision&) = default;
};

namespace reason {
// Native UDP profiles.
inline constexpr std::string_view kMarathonProfileNativeUdp = "marathon_profile_native_udp";
inline constexpr std::string_view kMarathonQosNativeUdp = "marathon_qos_native_udp";
inline constexpr std::string_view kValveRelayNativeUdp = "valve_relay_native_udp";
inline constexpr std::string_view kMarathonNativeUdpFallback = "marathon_native_udp_fallback";
// Drops, decided by the UDP flow task.
inline constexpr std::string_view kRouteBlock = "route_block";
inline constexpr std::string_view kLegacyForbidden = "legacy_forbidden";
inline constexpr std::string_view kNativeUdpDisabled = "native_udp_disabled";
inline constexpr std::string_view kNativeUdpUnavailable = "native_udp_unavailable";
inline constexpr std::string_view kDirectEgressUnavailable = "direct_egress_unavailable";
}  // namespace reason

// Why Playrush UDP is unavailable, as log_playrush_udp_unavailable prints it.
namespace unavailable {
inline constexpr std::string_view kNativeUdpDisabled = "native UDP is disabled for Playrush";
inline constexpr std::string_view kNativeUdpUnavailable = "native UDP is unavailable";
inline constexpr std::string_view kDirectEgressUnavailable = "direct egress unavailable";
inline constexpr std::string_view kLegacyAssociateForbidden = "Marathon realtime UDP must not use legacy UDP_ASSOCIATE";
// "native UDP side-channel unavailable: {error}"
std::string side_channel_unavailable(std::string_view error_text);
}  // namespace unavailable

// The native UDP profile of one target for one application, or none when the target
// has no game profile. Only for a playrush set that names a Marathon executable; every
// decision it returns is NativeUdp.
std::optional<GamePolicyDecision> native_udp_profile_for(const PlayrushNames& playrush_process_names, AppName app,
                                                         const base::TargetAddr& target, std::uint16_t port);

class GamePolicyLog {
public:
    // The game_policy table prunes itself once it holds more keys than this.
    static constexpr std::size_t kPruneThreshold = 4096;
    static constexpr std::chrono::seconds kWindow{10};

    GamePolicyLog(const base::MonotonicClock& clock, diag::LineSink sink);
    GamePolicyLog(const GamePolicyLog&) = delete;
    GamePolicyLog& operator=(const GamePolicyLog&) = delete;

    // Writes the game_policy line for a decision unless the same app, target, decision
    // and reason were written less than 10 whole seconds ago.
    void log_game_policy(const config::ResolvedClientConfig& config, AppName app, const base::TargetAddr& target,
                         std::uint16_t port, const GamePolicyDecision& decision);

    // A game datagram refused the legacy UDP association: a Marathon realtime target is
    // counted and reported as Playrush UDP unavailable; any other target only gets the
    // drop line.
    void log_legacy_udp_associate_refused(const config::ResolvedClientConfig& config, const base::TargetAddr& target,
                                          std::uint16_t port);

    // Counts one refusal and writes the Playrush line with the given reason.
    void log_playrush_udp_unavailable(const base::TargetAddr& target, std::uint16_t port, std::string_view reason);

    std::uint64_t playrush_refusal_count() const { return refusals_.load(std::memory_order_relaxed); }

    // How many keys the game_policy table holds now.
    std::size_t throttle_entries() const;

private:
    // Takes the key's window when it is free; the caller writes after the lock is gone.
    bool claim_window(std::string key);
    void write_line(std::string line) const;

    const base::MonotonicClock* clock_;
    diag::LineSink sink_;
    std::atomic<std::uint64_t> refusals_{0};
    mutable std::mutex mutex_;
    std::unordered_map<std::string, base::MonoTime> last_written_;
    std::size_t prune_at_ = kPruneThreshold;
};

// The process-wide log: steady clock, standard error. Created on first use and never
// destroyed.
GamePolicyLog& process_game_policy_log();

inline void log_game_policy(const config::ResolvedClientConfig& config, AppName app, const base::TargetAddr& target,
                            std::uint16_t port, const GamePolicyDecision& decision) {
    process_game_policy_log().log_game_policy(config, app, target, port, decision);
}

inline void log_legacy_udp_associate_refused(const config::ResolvedClientConfig& config,
                                             const base::TargetAddr& target, std::uint16_t port) {
    process_game_policy_log().log_legacy_udp_associate_refused(config, target, port);
}

inline void log_playrush_udp_unavailable(const base::TargetAddr& target, std::uint16_t port,
                                         std::string_view reason) {
    process_game_policy_log().log_playrush_udp_unavailable(target, port, reason);
}

// The process-wide count of refused game datagrams.
inline std::uint64_t playrush_refusal_count() { return process_game_policy_log().playrush_refusal_count(); }

}  // namespace client::game
