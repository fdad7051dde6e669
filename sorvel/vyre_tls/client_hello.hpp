#pragma once
// The one built-in ClientHello fingerprint and the builder of the ClientHello record.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::vyre_tls {

struct HelloProfile {
    std::vector<std::uint16_t> cipher_suites;  // the builder appends 0x00FF
    std::vector<std::uint16_t> extensions;     // in the order written
    std::vector<std::uint16_t> groups;         // body of supported_groups
    std::vector<std::string> alpn;             // body of application_layer_protocol_negotiation
};

HelloProfile default_hello_profile();

// The values one ClientHello is built from.
struct HelloValues {
    std::array<std::uint8_t, 32> random{};
    std::array<std::uint8_t, 32> public_key{};  // X25519
    std::array<std::uint8_t, 32> session_id{};
    std::string server_name;
    std::optional<std::vector<std::uint8_t>> cookie;  // the server's cookie extension body
};

struct ClientHelloRecord {
    std::vector<std::uint8_t> record;  // 5-byte header, then the handshake message
    std::array<std::uint8_t, 32> session_id{};
    // The handshake message as it enters the transcript (the record without its header).
    std::span<const std::uint8_t> message() const { return std::span(record).subspan(5); }
};

// Without a session id the builder draws one from the operating system's random source.
ClientHelloRecord build_client_hello(const HelloProfile& profile, const std::array<std::uint8_t, 32>& random,
                                     const std::array<std::uint8_t, 32>& public_key,
                                     const std::optional<std::array<std::uint8_t, 32>>& session_id,
                                     std::string_view server_name,
                                     const std::optional<std::vector<std::uint8_t>>& cookie);

// The body of one extension, or nothing for a type the profile's table does not know.
std::optional<std::vector<std::uint8_t>> write_hello_extension(std::uint16_t type, const HelloProfile& profile,
                                                               const HelloValues& values);
// Appends type, body length and body.
void push_extension(std::vector<std::uint8_t>& block, std::uint16_t type, std::span<const std::uint8_t> body);
// count * 2 as 16 bits, then the values.
std::vector<std::uint8_t> write_u16_list(std::span<const std::uint16_t> values);

}  // namespace sorvel::vyre_tls
