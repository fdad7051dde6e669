#pragma once
// What every UDP association (the SOCKS5 relay and the captured UDP flows of TUN mode)
// reads from the server first, and the one send failure that costs a single datagram
// rather than the association. Each path words its own lines from these.

#include <cstdint>
#include <expected>
#include <optional>
#include <variant>

#include "kvxtp/kvxtp.hpp"
#include "sorvel/mux/mux.hpp"
#include "sorvel/transport/errors.hpp"

namespace client::inbound {

// Why the first event of an association stream was not the server's UdpAssocReady.
struct AssocNotReady {
    enum class Kind : std::uint8_t {
        StreamClosed,  // FIN, RST or the stream gone
        Undecodable,   // data that is no control frame: `decode_error`
        OtherFrame,    // another control frame: `frame`
    };
    Kind kind = Kind::StreamClosed;
    std::optional<kvxtp::KvxtpError> decode_error;
    std::optional<kvxtp::ControlFrame> frame;
};

// The association id that the stream's first event carries; `event` none: the stream has
// ended.
inline std::expected<std::uint32_t, AssocNotReady> read_udp_assoc_ready(
    const std::optional<sorvel::mux::StreamEvent>& event) {
    if (!event || !event->is_data()) return std::unexpected(AssocNotReady{});
    auto frame = kvxtp::decode_control_frame(event->data);
    if (!frame) return std::unexpected(AssocNotReady{AssocNotReady::Kind::Undecodable, frame.error(), std::nullopt});
    if (const auto* ready = frame->get_if<kvxtp::ControlFrame::UdpAssocReady>()) return ready->assoc_id;
    return std::unexpected(AssocNotReady{AssocNotReady::Kind::OtherFrame, std::nullopt, std::move(*frame)});
}

// A send that failed only because the datagram does not fit one frame: the stream and
// its connection are untouched, so only that datagram is lost.
inline bool is_frame_too_large(const sorvel::transport::MuxError& e) {
    const auto* m = e.get_if<sorvel::transport::MuxError::Mux>();
    return m != nullptr && std::holds_alternative<sorvel::transport::MuxCodecError::PayloadTooLarge>(m->error.value);
}

}  // namespace client::inbound
