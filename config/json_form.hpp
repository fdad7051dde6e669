#pragma once
// The versioned JSON form of a client configuration. The check command only validates
// it; nothing runs from it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace config {

struct TavoNativeJsonServer {
    std::int64_t id = 0;
    std::string node_id;
    std::string host;
    std::uint16_t port = 0;
    std::string transport;
};

struct TavoNativeJsonMixedInbound {
    std::string host;
    std::uint16_t port = 0;
};

struct TavoNativeJsonClient {
    std::string mode;
    TavoNativeJsonMixedInbound mixed_inbound;
};

struct TavoNativeJsonParentalPolicy {
    bool enabled = false;
    std::string profile;
    std::vector<std::string> block_categories;
    std::vector<std::string> allowed_domains;
    std::vector<std::string> blocked_domains;
    bool safe_search = false;
    bool youtube_restricted = false;
};

struct TavoNativeJsonPolicy {
    TavoNativeJsonParentalPolicy parental_control;
};

struct TavoNativeJsonCredentials {
    std::string source;
    std::string endpoint;
    std::int64_t server_id = 0;
};

struct TavoNativeJsonConfig {
    std::uint8_t version = 0;
    TavoNativeJsonServer server;
    TavoNativeJsonClient client;
    TavoNativeJsonPolicy policy;
    TavoNativeJsonCredentials credentials;
};

// An error of the JSON reader: syntax, or a document of the wrong shape (missing,
// unknown or repeated key, wrong type, number out of range).
struct JsonFormError {
    std::string message;
    std::string path;  // dotted keys to the faulty value or object; empty at the top

    // "missing field `port` at server"
    std::string display() const;
    // JsonFormError { message: "missing field `port`", path: "server" }
    std::string debug() const;
    friend bool operator==(const JsonFormError&, const JsonFormError&) = default;
};

// Reads the whole text into the records: every key required, no null, no unknown or
// repeated key, integers only as integer literals within their range.
std::expected<TavoNativeJsonConfig, JsonFormError> parse_native_json_config(std::string_view text);

// The checks of a read document, in their fixed order; the first failure is an I/O error
// of kind InvalidData carrying its text.
std::expected<void, base::IoError> validate_native_json_config(const TavoNativeJsonConfig& cfg);

std::expected<void, base::IoError> check_mixed_inbound_host(std::string_view host);
// `field` is "allowed_domains" or "blocked_domains".
std::expected<void, base::IoError> check_parental_domain(std::string_view field, std::string_view entry);

// Reading and checking together: the reader's JsonFormError or the failed check's
// IoError, boxed.
std::expected<void, base::BoxError> check_json_config(std::string_view text);

}  // namespace config
