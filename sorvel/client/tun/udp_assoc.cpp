#include "sorvel/client/tun/udp_assoc.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/error.hpp"
#include "rt/time.hpp"
#include "sorvel/client/game/classify.hpp"
#include "sorvel/client/inbound/udp_assoc_ready.hpp"
#include "sorvel/client/relay/legs.hpp"
#include "sorvel/client/tun/flow_target.hpp"
#include "sorvel/mux/mux.hpp"
#include "tun-win/packet.hpp"

namespace client::tun {

namespace {

using relay::LegEnd;
using Bytes = std::vector<std::uint8_t>;

constexpr std::string_view kDedicatedLabel = "tun-udp: open dedicated UDP_ASSOCIATE stream";
constexpr std::string_view kSharedLabel = "tun-udp: open UDP_ASSOCIATE stream";

// A duration as the lines show it: "10s", "1.5s", "300ms", "20µs", "7ns".
std::string duration_text(base::Nanos d) {
    const auto ns = static_cast<std::uint64_t>(std::max<std::int64_t>(d.count(), 0));
    const auto with_fraction = [](std::uint64_t whole, std::uint64_t rest, int digits, std::string_view unit) {
        std::string out = fmt::format("{}", whole);
        if (rest != 0) {
            std::string frac = fmt::format("{:0{}}", rest, digits);
            while (!frac.empty() && frac.back() == '0') frac.pop_back();
            out += "." + frac;
        }
        return out + std::string(unit);
    };
    if (ns >= 1'000'000'000) return with_fraction(ns / 1'000'000'000, ns % 1'000'000'000, 9, "s");
    if (ns >= 1'000'000) return with_fraction(ns / 1'000'000, ns % 1'000'000, 6, "ms");
    if (ns >= 1'000) return with_fraction(ns / 1'000, ns % 1'000, 3, "µs");
    return fmt::format("{}ns", ns);
}

// The target as the relay's lines write it: its debug form, a colon and the port.
std::string target_text(const base::TargetAddr& target, std::uint16_t port) {
    return fmt::format("{}:{}", target.debug(), port);
}

// Why a direction stopped the flow; every stop ends it without a line.
enum StopReason : std::uint8_t {
    kIdle = 1,
    kQueueClosed,
    kSendFailed,
    kStreamEnded,
    kBadReply,
    kAdapterClosed,
    kPlaceGivenUp,
};

// The relay's state once the association stands; lives in the relay's frame and is
// touched only from its strand.
struct Assoc {
    UdpAssocParams& p;
    UdpAssocEnv& env;
    sorvel::mux::MuxStream& stream;
    // The stream's place in its pool: told of every datagram, so the pool can tell a flow
    // that was never answered and has gone quiet; empty on a dedicated connection.
    const pools::SlotLease& slot;
    std::uint32_t assoc_id = 0;
    ReplySourceMap reply_sources;
    // The last datagram either way: the flow ends the idle time after it.
    base::MonoTime last_activity;

    Assoc(UdpAssocParams& params, UdpAssocEnv& e, sorvel::mux::MuxStream& s, const pools::SlotLease& l,
          std::uint32_t id)
        : p(params), env(e), stream(s), slot(l), assoc_id(id), reply_sources(e.reply_source_capacity, p.orig_dst),
          last_activity(base::system_clock().now()) {}

    diag::TransportCounters& counters() const { return *env.counters; }
    diag::Diag& diag() const { return *env.diag; }

    // Sends one datagram as one DATA frame, waiting for room. A datagram that cannot be
    // encoded or does not fit one frame is dropped alone with a throttled line; false
    // when the stream refused it, which ends the flow.
    rt::Task<bool> send(const base::TargetAddr& target, std::uint16_t port, Bytes payload) {
        const std::size_t len = payload.size();
        auto encoded = encode_flow_datagram(assoc_id, target, port, std::move(payload));
        if (!encoded) {
            diag().log_throttled("tun_udp_datagram_unencodable", "tun-udp: dropped datagram to {}: {}",
                                 target_text(target, port), encoded.error().display());
            co_return true;
        }
        const std::size_t frame_len = encoded->size();
        auto sent = co_await sorvel::mux::mux_stream_send(stream, std::move(*encoded));
        if (!sent) {
            if (!inbound::is_frame_too_large(sent.error())) co_return false;
            diag().log_throttled("tun_udp_frame_too_large",
                                 "tun-udp: dropped datagram to {}: {} bytes do not fit in one frame",
                                 target_text(target, port), frame_len);
            co_return true;
        }
        counters().data_bytes_sent.add(len);
        co_return true;
    }

    // One later datagram of the application: dropped with its line, or sent.
    rt::Task<bool> on_datagram(tun_win::TunUdpDatagram d) {
        auto mapped = target_for_datagram(d, *p.flow.fake_ips, p.app_addr.port);
        if (!mapped) co_return true;
        const base::TargetAddr& target = mapped->target;
        const std::uint16_t port = mapped->port;
        const config::ResolvedClientConfig& cfg = *p.flow.config;
        if (game::is_private_or_local_ipv4(target)) {
            log_never_tunnel_udp_drop(target, port, diag());
            co_return true;
        }
        if (!p.realtime_over_tunnel && game::is_marathon_realtime_target(cfg, target, port)) {
            env.game_log->log_legacy_udp_associate_refused(cfg, target, port);
            co_return true;
        }
        if (game::is_generic_udp443(cfg.block_udp_443_quic, target, port, d.payload)) {
            diag().log_throttled("generic_udp443_drop",
                                 "tun-udp: drop generic UDP/443 in stable mode; app should fall back to TCP HTTPS");
            co_return true;
        }
        reply_sources.remember(target, port, mapped->orig_dst_addr, mapped->orig_dst_port);
        co_return co_await send(target, port, std::move(d.payload));
    }

    // The application's datagrams onto the stream, until the flow has been idle for its
    // idle time either way or the queue closes. A wait that times out while replies kept
    // coming takes nothing and starts over.
    rt::Task<LegEnd> app_to_stream() {
        for (;;) {
            auto got = co_await p.flow.queue.recv_until(base::saturating_add(last_activity, p.idle_timeout));
            if (!got) {
                if (got.error() == rt::RecvError::Closed) co_return LegEnd::stop(kQueueClosed);
                if (base::system_clock().now() - last_activity >= p.idle_timeout) co_return LegEnd::stop(kIdle);
                continue;
            }
            last_activity = base::system_clock().now();
            slot.note_sent();
            if (!co_await on_datagram(std::move(*got))) co_return LegEnd::stop(kSendFailed);
        }
    }

    // The server's datagrams into the adapter, each from the address the application sent
    // to. A reply too large for any IPv4/UDP packet is dropped alone.
    rt::Task<LegEnd> stream_to_app() {
        for (;;) {
            auto ev = co_await sorvel::mux::mux_stream_recv(stream);
            if (!ev || !ev->is_data()) co_return LegEnd::stop(kStreamEnded);
            last_activity = base::system_clock().now();
            if (p.flow.activity)
                p.flow.activity->store(last_activity.time_since_epoch().count(), std::memory_order_relaxed);
            slot.note_reply();
            auto reply = kvxtp::decode_datagram(ev->data);
            if (!reply) {
                if (reply.error().kind() == kvxtp::KvxtpError::Kind::DatagramPayloadTooLarge) continue;
                co_return LegEnd::stop(kBadReply);
            }
            const auto [src, src_port] = reply_sources.source_of(reply->target, reply->port);
            tun_win::TunPacket packet(
                tun_win::build_udp_packet(src, src_port, base::v4_of(p.app_addr), p.app_addr.port, reply->payload));
            if (co_await tun_win::send_tun_packet(env.tun_tx, std::move(packet)) == rt::SendResult::Closed) {
                counters().tun_udp_replies_dropped.add();
                co_return LegEnd::stop(kAdapterClosed);
            }
            counters().data_bytes_received.add(reply->payload.size());
            counters().tun_udp_replies_sent.add();
        }
    }
};

// The stream of the association, or none when it could not be opened (the dedicated
// failure's line written).
rt::Task<std::optional<pools::OpenedTunnel>> open_stream(UdpAssocParams& p, UdpAssocEnv& env, kvxtp::Bytes request) {
    if (p.dedicated) {
        // Every connection made for it keeps the flow's place until its socket is closed.
        std::shared_ptr<void> place;
        if (p.connection_place) place = std::make_shared<DescriptorBudget::Place>(std::move(p.connection_place));
        auto t = co_await pools::open_dedicated_with_fallback(*p.flow.pools, *p.flow.config, p.upstream_id,
                                                              std::move(request), std::string(kDedicatedLabel),
                                                              std::move(place));
        if (t) co_return std::move(*t);
        // A real-time flow is never moved onto a shared stream.
        env.err(fmt::format(
            "tun-udp: dedicated stream failed for {} ({}); refusing shared-pool fallback for realtime UDP\n",
            target_text(p.target, p.port), t.error().display()));
        co_return std::nullopt;
    }
    auto t = co_await pools::open_with_fallback(*p.flow.pools, *p.flow.config, p.upstream_id, std::move(request),
                                                std::string(kSharedLabel), pools::StreamUse::CapturedFlow);
    if (!t) co_return std::nullopt;
    co_return std::move(*t);
}

// The server's confirmation with the association id, waited for at most the ready wait;
// none when it did not come (its line written). Datagrams of the application wait in
// the flow's queue meanwhile.
rt::Task<std::optional<std::uint32_t>> await_ready(UdpAssocParams& p, UdpAssocEnv& env,
                                                   sorvel::mux::MuxStream& stream) {
    pools::PoolTiming wait;
    wait.long_first_event = env.timing.ready_wait;
    auto first = co_await pools::recv_with_timeout(stream, true, wait);
    const std::string target = target_text(p.target, p.port);
    if (!first) {
        env.err(fmt::format("tun-udp: timed out waiting for UdpAssocReady after {} (target={}) — server may not "
                            "support UDP_ASSOCIATE or outbound UDP is blocked\n",
                            duration_text(env.timing.ready_wait), target));
        co_return std::nullopt;
    }
    auto ready = inbound::read_udp_assoc_ready(*first);
    if (ready) co_return *ready;
    const inbound::AssocNotReady& why = ready.error();
    switch (why.kind) {
        case inbound::AssocNotReady::Kind::StreamClosed:
            env.err(fmt::format("tun-udp: stream closed before UdpAssocReady (target={})\n", target));
            break;
        case inbound::AssocNotReady::Kind::Undecodable:
            env.err(fmt::format("tun-udp: failed to decode UdpAssocReady (target={}): {}\n", target,
                                why.decode_error->display()));
            break;
        case inbound::AssocNotReady::Kind::OtherFrame:
            env.err(fmt::format("tun-udp: unexpected control frame waiting for UdpAssocReady (target={}): {}\n", target,
                                why.frame->debug()));
            break;
    }
    co_return std::nullopt;
}

}  // namespace

std::expected<kvxtp::Bytes, kvxtp::KvxtpError> encode_flow_datagram(std::uint32_t assoc_id, base::TargetAddr target,
                                                                    std::uint16_t port,
                                                                    std::vector<std::uint8_t> payload) {
    kvxtp::AssocDatagram d;
    d.assoc_id = assoc_id;
    d.target = std::move(target);
    d.port = port;
    d.payload = std::move(payload);
    return kvxtp::encode_datagram(d);
}

rt::Task<void> udp_association_relay(UdpAssocParams params, UdpAssocEnv env) {
    UdpAssocParams& p = params;
    auto encoded = kvxtp::build_open_request(kvxtp::OpenCommand::UdpAssociate, p.target, p.port);
    if (!encoded) co_return;

    // Held to the end: a dedicated connection lives as long as its handle.
    auto tunnel = co_await open_stream(p, env, std::move(*encoded));
    if (!tunnel) co_return;
    sorvel::mux::MuxStream& stream = tunnel->opened.stream;

    const auto assoc_id = co_await await_ready(p, env, stream);
    if (!assoc_id) co_return;
    env.counters->tun_udp_flows_opened.add();

    const pools::SlotLease& slot = tunnel->opened.slot;
    // A flow whose place went to a newer one while it waited ends as its idle time would end it.
    if (slot.given_up()) co_return;
    Assoc assoc(p, env, stream, slot, *assoc_id);
    assoc.reply_sources.remember(p.target, p.port, base::v4_of(p.orig_dst), p.orig_dst.port);
    // The flow's first datagram starts its quiet clock: only from here on may it lose its
    // place to a newer flow.
    slot.note_sent();
    if (!co_await assoc.send(p.target, p.port, std::move(p.first_payload))) co_return;

    if (!slot.holds_datagram_place()) {
        co_await relay::run_legs(assoc.app_to_stream(), assoc.stream_to_app());
        co_return;
    }
    // A flow never answered and quiet while every datagram place of its pool is taken may
    // have to give its place to a new flow: it then ends as its idle time would end it.
    const auto given_up = [](const pools::SlotLease& l) -> rt::Task<LegEnd> {
        co_await l.wait_given_up();
        co_return LegEnd::stop(kPlaceGivenUp);
    };
    co_await relay::run_legs(assoc.app_to_stream(), assoc.stream_to_app(), given_up(slot));
    // Returning drops the stream without FIN: the multiplexer resets it.
}

}  // namespace client::tun
