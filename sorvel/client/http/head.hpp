#pragma once
// The HTTP proxy's reading of a request head: where the head ends, the request target
// (an authority for CONNECT, an "http://" URI or an origin form with a Host line), the
// request as it is sent on to the server, and how long the body that follows it is.
//
// Everything here is pure: no I/O, so the fuzz target and the table tests drive it
// directly.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/target_addr.hpp"
#include "base/utf8.hpp"


namespace client::http {

using Bytes = std::vector<std::uint8_t>;

// One read of the first head takes at most this many bytes.
inline constexpr std::size_t kHeadReadSize = 1024;
// A head (first or later) may not grow past this many bytes.
inline constexpr std::size_t kHeadLimit = 8192;
inline constexpr std::uint16_t kConnectDefaultPort = 443;
inline constexpr std::uint16_t kHttpDefaultPort = 80;

// The responses the proxy writes itself.
inline constexpr std::string_view kStatusEstablished = "HTTP/1.1 200 Connection Established";
inline constexpr std::string_view kStatusBadRequest = "HTTP/1.1 400 Bad Request";
inline constexpr std::string_view kStatusForbidden = "HTTP/1.1 403 Forbidden";
inline constexpr std::string_view kStatusTimeout = "HTTP/1.1 408 Request Timeout";
inline constexpr std::string_view kStatusBadGateway = "HTTP/1.1 502 Bad Gateway";

// The status line, "Connection: close" for all but 200, and the empty line; no body.
std::string proxy_response(std::string_view status_line);

// The head of the first request as it arrives, read by read.
class HeadBuffer {
public:
    enum class State { NeedMore, Complete, TooLarge };

    // Appends one read. TooLarge once more than kHeadLimit bytes arrived, even when the
    // blank line is among them.
    State append(std::span<const std::uint8_t> bytes);
    // Complete only: the head, its blank line included.
    std::string_view head() const;
    // Complete only: what followed the head in the same reads.
    std::span<const std::uint8_t> leftover() const;

private:
    Bytes buf_;
    std::size_t head_len_ = 0;
};

// Where the first CR LF CR LF of `bytes` ends, or none.
std::optional<std::size_t> find_head_end(std::span<const std::uint8_t> bytes);

// Whether the bytes are valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
using base::is_valid_utf8;

struct Authority {
    base::TargetAddr target;
    std::uint16_t port = 0;
    friend bool operator==(const Authority&, const Authority&) = default;
};

// A host with an optional port: user information before the last '@' is dropped, then
// white space at both ends; "[v6]:port", bare IPv4 and IPv6 addresses, "host:port" with a
// port of 1 to 65535, and anything else as a domain name with the default port. None for
// an empty text, a bracketed form that does not parse, an empty host before a port, and a
// port text that is a number but no port (0, past 65535, or with a '+').
std::optional<Authority> parse_authority(std::string_view text, std::uint16_t default_port);

struct RequestTarget {
    base::TargetAddr target;
    std::uint16_t port = 0;
    std::string path;  // the origin-form target the server gets
    friend bool operator==(const RequestTarget&, const RequestTarget&) = default;
};

// The target of a non-CONNECT request: an "http://" URI (scheme in any case; the path is
// what follows the authority, "/" when nothing does), or an origin form ("/..." or "*")
// with the first non-empty Host line of `head`. None for anything else.
std::optional<RequestTarget> parse_request_head(std::string_view request_target, std::string_view head);

// How the body after a request head is delimited.
struct BodyFraming {
    enum class Kind : std::uint8_t { None, Length, Chunked, Unreadable };
    Kind kind = Kind::None;
    std::uint64_t length = 0;  // Length only
    // The request carries an Upgrade header: after it, the connection stops being HTTP
    // if the server agrees (101).
    bool upgrade = false;
    // The method is HEAD: the response carries no body whatever its fields say.
    bool head_method = false;
    friend bool operator==(const BodyFraming&, const BodyFraming&) = default;
};

// Reads the framing headers of a complete head. Unreadable: a folded header line, a
// framing header name with white space around it, a Content-Length that is not a number
// or has differing values, a Transfer-Encoding whose last coding is not chunked, or both
// Content-Length and Transfer-Encoding.
BodyFraming request_framing(std::string_view head);

// A field name: one or more token characters (RFC 9110).
bool is_field_name(std::string_view name);

// Whether every field line of a head is "name: value" with a name of token characters
// (RFC 9110), folded lines aside, no field line (folded ones included) holds a NUL, and no
// CR stands anywhere but before an LF.
bool field_lines_are_sound(std::string_view head);

// The head as the origin server gets it: request line `method path version`, then the
// field lines without Host, Proxy-Authorization, Connection, every field Connection names,
// Proxy-Connection and Keep-Alive; a request with Upgrade keeps its Upgrade and goes on
// with "Connection: upgrade". No Host line: insert_host_line adds the routed one. None
// when Connection names Host, Content-Length or Transfer-Encoding.
std::optional<std::string> rewrite_head(std::string_view head, std::string_view method, std::string_view path,
                                        std::string_view version, bool upgrade);

// The Host value for a routed target: the name or address, and ":port" unless it is 80.
std::string host_field(const base::TargetAddr& target, std::uint16_t port);
// Inserts "Host: {host}" right after the request line of a rewritten head.
void insert_host_line(Bytes& request, std::string_view host);

struct ProxyRequest {
    enum class Kind : std::uint8_t { Connect, Forward };
    Kind kind = Kind::Connect;
    base::TargetAddr target;
    std::uint16_t port = 0;
    // Connect: the leftover bytes. Forward: the rewritten head without its Host line (the
    // leftover is not included; it goes through the forwarding reader).
    Bytes data;
    BodyFraming framing;  // Forward only
};

// Parses one complete head. None: the head is not UTF-8, its request line is not three
// tokens with an "HTTP/" version, a field line is not sound, the target does not parse,
// or (Forward) its body framing cannot be read or its Connection names a framing field.
std::optional<ProxyRequest> parse_proxy_request(std::string_view head, std::span<const std::uint8_t> leftover);

}  // namespace client::http
