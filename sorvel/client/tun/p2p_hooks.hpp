#pragma once
// The calls the native relay loop makes into a flow's game peer-to-peer watcher: what it
// sees of each outgoing datagram, the verdict on a datagram to a possible game peer
// (send natively, or already taken care of), what came of a native send, replies on
// the native channel, replies a direct fallback socket reported, and the summary tick.
//
// All of them run on the loop's own task, one at a time. The default watcher never
// takes a datagram away from the native channel.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "base/net.hpp"
#include "base/target_addr.hpp"
#include "config/resolved.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"

namespace client::tun {

struct DirectGameEnv;

// The direct-OK channel between a fallback socket's reply task and the loop holds this
// many peers; a full channel makes the reply task wait.
inline constexpr std::size_t kDirectOkCapacity = 64;

// A candidate peer: the IPv4 address and port the datagram is for.
struct CandidateKey {
    base::Ipv4Addr addr;
    std::uint16_t port = 0;

    base::SocketAddr socket_addr() const { return {addr, port}; }
    friend bool operator==(const CandidateKey&, const CandidateKey&) = default;
};

struct CandidateKeyHash {
    std::size_t operator()(const CandidateKey& k) const noexcept {
        const std::uint64_t v = (std::uint64_t{k.addr.to_u32()} << 16) | k.port;
        return std::hash<std::uint64_t>{}(v);
    }
};

// What the relay loop does with a datagram after p2p_decide.
struct P2pVerdict {
    enum class Kind : std::uint8_t {
        Native,           // not a candidate: send on the native channel
        NativeCandidate,  // send on the native channel, then p2p_after_native_send with `candidate`
        Consumed,         // sent through the direct fallback socket, or dropped
    };
    Kind kind = Kind::Native;
    // NativeCandidate: the candidate and a copy of the payload for p2p_after_native_send.
    CandidateKey candidate;
    std::vector<std::uint8_t> payload;

    static P2pVerdict native() { return {}; }
    friend bool operator==(const P2pVerdict&, const P2pVerdict&) = default;
};

// p2p_observe_outgoing's findings for one datagram.
struct P2pObservation {
    bool recent_activity = false;
    bool classified_as_game_p2p = false;
};

// What a direct send of one datagram needs besides the peer and the payload: where the
// application sent the datagram (a fake IP stays a fake IP: replies come back from
// there) and the application's own address. The adapter's transmit handle and the
// physical gateway come with the fallback socket's environment.
struct P2pDirectSend {
    base::Ipv4Addr orig_dst_addr;
    std::uint16_t orig_dst_port = 0;
    base::SocketAddr app_addr;
};

class P2pHooks {
public:
    virtual ~P2pHooks() = default;

    virtual P2pObservation p2p_observe_outgoing(const base::TargetAddr& target, std::uint16_t port,
                                                std::span<const std::uint8_t> payload, const base::SocketAddr& dst,
                                                const base::SocketAddr& src) = 0;
    // `payload` stays alive until the verdict is in.
    virtual rt::Task<P2pVerdict> p2p_decide(const base::TargetAddr& target, std::uint16_t port,
                                            std::span<const std::uint8_t> payload, bool classified_as_game_p2p,
                                            bool is_game_flow, bool is_discord_app, P2pDirectSend direct) = 0;
    virtual rt::Task<void> p2p_after_native_send(CandidateKey key, std::vector<std::uint8_t> payload,
                                                 P2pDirectSend direct) = 0;
    virtual void p2p_on_native_reply(const base::TargetAddr& target, std::uint16_t port) = 0;
    virtual void p2p_on_direct_ok(const base::SocketAddr& peer) = 0;
    virtual void p2p_summary_tick() = 0;
    // The loop saw TURN/STUN relay activity outside p2p_observe_outgoing: the flow's first
    // datagram, or a reply on the native channel. Noted, not counted.
    virtual void note_relay_activity() = 0;
};

// What the loop tells a flow's watcher when it creates it.
struct P2pFlowInfo {
    std::uint32_t assoc_id = 0;
    std::uint16_t app_port = 0;                 // written as client_local_port
    base::SocketAddr native_socket_local;
    rt::Sender<base::SocketAddr> direct_ok;     // the loop's direct-OK channel (bounded, kDirectOkCapacity)
    std::shared_ptr<const config::ResolvedClientConfig> config;
    // The loop's direct-socket environment: transmit handle, gateway, route leases, clock
    // and lines.
    std::shared_ptr<const DirectGameEnv> direct;
};

// The watcher that lets every datagram go natively and writes nothing.
class NativeOnlyP2pHooks final : public P2pHooks {
public:
    P2pObservation p2p_observe_outgoing(const base::TargetAddr&, std::uint16_t, std::span<const std::uint8_t>,
                                        const base::SocketAddr&, const base::SocketAddr&) override {
        return {};
    }
    rt::Task<P2pVerdict> p2p_decide(const base::TargetAddr&, std::uint16_t, std::span<const std::uint8_t>, bool,
                                    bool, bool, P2pDirectSend) override {
        co_return P2pVerdict::native();
    }
    rt::Task<void> p2p_after_native_send(CandidateKey, std::vector<std::uint8_t>, P2pDirectSend) override {
        co_return;
    }
    void p2p_on_native_reply(const base::TargetAddr&, std::uint16_t) override {}
    void p2p_on_direct_ok(const base::SocketAddr&) override {}
    void p2p_summary_tick() override {}
    void note_relay_activity() override {}
};

using P2pHooksFactory = std::function<std::unique_ptr<P2pHooks>(P2pFlowInfo)>;

inline std::unique_ptr<P2pHooks> native_only_p2p_hooks(P2pFlowInfo) { return std::make_unique<NativeOnlyP2pHooks>(); }

}  // namespace client::tun
