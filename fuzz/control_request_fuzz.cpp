// The control endpoint's request reader and its length framing. The input is a request
// body. One that is accepted must be one JSON object to an independent reader, read the
// same from its plain form and with JSON white space around it, and be refused with
// anything after it. The first four bytes also stand for a frame length, which must
// encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "control/messages.hpp"

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

std::string plain_text(const control::Request& r) {
    if (std::holds_alternative<control::PingRequest>(r)) return R"({"kind":"ping"})";
    if (std::holds_alternative<control::StatusRequest>(r)) return R"({"kind":"status"})";
    if (std::holds_alternative<control::QuitRequest>(r)) return R"({"kind":"quit"})";
    if (const auto* a = std::get_if<control::SetActiveRequest>(&r))
        return std::string(R"({"kind":"set_active","active":)") + (a->active ? "true" : "false") + "}";
    const auto& m = std::get<control::SetModeRequest>(r);
    return std::string(R"({"mode":")") + std::string(control::mode_text(m.mode)) + R"(","kind":"set_mode"})";
}

void frame_length(std::span<const std::uint8_t> in) {
    if (in.size() < control::kFrameLengthBytes) return;
    const auto head = in.first<control::kFrameLengthBytes>();
    const std::uint32_t n = control::decode_frame_length(head);
    const auto back = control::encode_frame_length(n);
    require(std::equal(back.begin(), back.end(), head.begin()));
    const std::string_view body(reinterpret_cast<const char*>(in.data()), in.size());
    const auto framed = control::frame_message(body);
    require(framed.size() == body.size() + control::kFrameLengthBytes);
    require(control::decode_frame_length(std::span<const std::uint8_t>(framed).first<control::kFrameLengthBytes>()) ==
            body.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    frame_length(std::span<const std::uint8_t>(data, size));

    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const auto req = control::parse_request(body);
    const auto wrapped = control::parse_request(" \t\r\n" + std::string(body) + "\n ");
    require(req.has_value() == wrapped.has_value());
    if (!req) {
        (void)req.error().debug();
        return 0;
    }
    require(*wrapped == *req);

    const auto doc = nlohmann::json::parse(body, nullptr, false);
    require(!doc.is_discarded() && doc.is_object() && doc.contains("kind"));

    const auto plain = control::parse_request(plain_text(*req));
    require(plain && *plain == *req);
    require(!control::parse_request(std::string(body) + "x").has_value());
    require(!control::parse_request(std::string(body) + "{}").has_value());
    return 0;
}
