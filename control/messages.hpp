#pragma once
// The control pipe's messages. A client sends one request and gets one reply; each is a
// JSON object sent as its byte length (u32, little-endian) followed by that many bytes.
//
// Requests are read strictly: anything that is not exactly one valid request is refused,
// and the server answers a refused request by closing the connection without a reply.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "diag/counters.hpp"

namespace control {

// The largest request body accepted; a body of exactly this size is still read.
inline constexpr std::uint32_t kMaxRequestLen = 1048576;
inline constexpr std::size_t kFrameLengthBytes = 4;

enum class ControlMode { Proxy, Tun };

// "proxy" or "tun".
std::string_view mode_text(ControlMode mode);

struct PingRequest {
    friend bool operator==(const PingRequest&, const PingRequest&) = default;
};
struct StatusRequest {
    friend bool operator==(const StatusRequest&, const StatusRequest&) = default;
};
struct SetActiveRequest {
    bool active = true;
    friend bool operator==(const SetActiveRequest&, const SetActiveRequest&) = default;
};
struct SetModeRequest {
    ControlMode mode = ControlMode::Proxy;
    friend bool operator==(const SetModeRequest&, const SetModeRequest&) = default;
};
struct QuitRequest {
    friend bool operator==(const QuitRequest&, const QuitRequest&) = default;
};

using Request = std::variant<PingRequest, StatusRequest, SetActiveRequest, SetModeRequest, QuitRequest>;

struct UpstreamStatus {
    std::string id;
    std::string server;
    std::uint32_t warm_connections = 0;
    std::optional<std::string> last_error;
    std::string tls_mode;  // "reality" or "standard"
};

struct StatusReport {
    bool active = true;
    ControlMode mode = ControlMode::Proxy;
    std::string default_action;
    std::vector<UpstreamStatus> upstreams;
    std::optional<std::string> active_upstream_id;
    diag::TransportCountersSnapshot transport_counters{};
    std::optional<std::string> playrush_warning;
};

struct PongResponse {};
struct StatusResponse {
    StatusReport report;
};
struct OkResponse {};
struct ErrResponse {
    std::string message;
};

using Response = std::variant<PongResponse, StatusResponse, OkResponse, ErrResponse>;

// Why a request body was refused. The text only helps tests and debugging: a refused
// request never gets a reply.
struct RequestError {
    std::string message;
    std::string display() const { return message; }
    std::string debug() const;
};

// Reads one request body: one JSON object, optionally surrounded by JSON white space.
// Keys may come in any order; keys the request's kind does not use are skipped whatever
// their value. Refused: anything that is not valid JSON, a byte order mark, trailing
// content, a value that is not an object, a repeated "kind", "active" or "mode", a
// missing or unknown "kind", a missing or non-boolean "active" for set_active, and a
// missing "mode" or one other than "proxy" or "tun" for set_mode.
std::expected<Request, RequestError> parse_request(std::string_view body);

// The reply as compact JSON: "kind" first, the other keys in their fixed order, no
// white space, strings escaped only where JSON requires it.
std::string serialize_response(const Response& response);

std::array<std::uint8_t, kFrameLengthBytes> encode_frame_length(std::uint32_t length);
std::uint32_t decode_frame_length(std::span<const std::uint8_t, kFrameLengthBytes> bytes);

// A message as it goes on the wire: the body's length, then the body. The body must be
// shorter than 4 GiB.
std::vector<std::uint8_t> frame_message(std::string_view body);

}  // namespace control
