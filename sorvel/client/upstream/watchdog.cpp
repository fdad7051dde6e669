#include "sorvel/client/upstream/watchdog.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <utility>

#include <fmt/core.h>

#include "base/bytes.hpp"
#include "kvxtp/kvxtp.hpp"
#include "rt/time.hpp"

namespace client::upstream {
namespace {

std::array<std::uint8_t, 4> be_bytes(std::uint32_t v) {
    std::array<std::uint8_t, 4> out{};
    base::ByteWriter(std::span<std::uint8_t>(out)).u32be(v);
    return out;
}

// Reads control payloads until the pong echoing `ping` arrives (true), or the wait ends
// or the control queue closes first (false). Everything else read meanwhile is dropped.
rt::Task<bool> await_pong(const sorvel::mux::MuxDispatcher& dispatcher, std::array<std::uint8_t, 4> ping,
                          base::MonoTime until) {
    for (;;) {
        auto got = co_await rt::with_deadline(sorvel::mux::mux_next_control(dispatcher), until);
        if (!got || !*got) co_return false;
        auto frame = kvxtp::decode_control_frame(**got);
        if (!frame) continue;
        const auto* pong = frame->get_if<kvxtp::ControlFrame::HeartbeatPong>();
        if (pong != nullptr && pong->bytes == ping) co_return true;
    }
}

rt::Task<void> heartbeat_watchdog(std::string upstream_id, sorvel::mux::MuxDispatcher dispatcher, WatchdogTiming timing,
                                  ErrLineSink err, const diag::Diag* diag) {
    std::uint32_t counter = 1;
    const base::Nanos period = timing.ping_every.count() > 0 ? timing.ping_every : base::Nanos(1);
    base::MonoTime next_tick = base::MonoClock::now();
    for (;;) {
        co_await rt::sleep_until(next_tick);
        // Ticks missed while waiting for a pong are skipped: one late tick now, then the
        // grid again, never a burst.
        const base::MonoTime now = base::MonoClock::now();
        const base::Nanos late = now > next_tick ? now - next_tick : base::Nanos(0);
        next_tick = base::saturating_add(now, period - late % period);

        if (!dispatcher.is_alive()) co_return;
        if (dispatcher.live_streams() != 0) continue;

        const std::array<std::uint8_t, 4> ping = be_bytes(counter);
        ++counter;  // wraps
        kvxtp::ControlFrame frame = kvxtp::ControlFrame::HeartbeatPing{ping};
        auto encoded = kvxtp::encode_control_frame(frame);
        if (!encoded) continue;
        auto sent = co_await sorvel::mux::mux_send_control(dispatcher, std::move(*encoded));
        if (!sent) {
            dispatcher.mark_dead();
            co_return;
        }
        const base::MonoTime until = rt::deadline_after(timing.pong_wait);
        if (co_await await_pong(dispatcher, ping, until)) continue;
        // A stream opened meanwhile shows the connection in use: leave it be.
        if (dispatcher.live_streams() != 0) continue;
        emit_throttled_err_line(diag ? *diag : diag::process_diag(), err, "heartbeat timed out", upstream_id,
                                fmt::format("upstream `{}` heartbeat timed out; retiring pooled dispatcher", upstream_id));
        dispatcher.mark_dead();
        co_return;
    }
}

}  // namespace

void start_heartbeat_watchdog(const rt::Executor& ex, std::string upstream_id,
                              const sorvel::mux::MuxDispatcher& dispatcher, WatchdogTiming timing, ErrLineSink err,
                              const diag::Diag* diag) {
    rt::spawn(rt::detail::new_strand(ex),
              heartbeat_watchdog(std::move(upstream_id), dispatcher.weak_handle(), timing, std::move(err), diag));
}

}  // namespace client::upstream
