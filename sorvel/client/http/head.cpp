/*
 * Turns the bytes of a client's request head into a checked proxy request, and supplies the
 * answers and Host line that go with it. HeadBuffer collects reads until the blank line;
 * parse_proxy_request then takes the head and the bytes after it. A CONNECT yields a target and
 * those bytes; another method goes through parse_request_head for the target, request_framing for
 * the body's end and rewrite_head for the text to send. The rewritten head has no Host line, so
 * host_field and insert_host_line are there to supply one. A parsing step that fails returns an
 * empty optional, with no partial result.
 */
#include "sorvel/client/http/head.hpp"

#include <algorithm>
#include <charconv>

#include "base/target_addr.hpp"
#include "base/debug.hpp"
#include "base/net.hpp"
#include "base/text.hpp"

namespace client::http {

namespace {

constexpr std::string_view kCrlf = "\r\n";

bool is_ows(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && is_ows(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ows(s.back())) s.remove_suffix(1);
    return s;
}

bool is_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What a port text says: a port of 1 to 65535; a number that is no port (0, past 65535, or
// with a sign), which refuses the whole authority; or not a number at all.
enum class PortText : std::uint8_t { Port, Refused, NotANumber };

// Writes `port` only when it returns Port, so callers can leave a default in it. "+80" is Refused,
// "+" alone NotANumber.
PortText read_port(std::string_view s, std::uint16_t& port) {
    if (!s.empty() && s.front() == '+') return is_digits(s.substr(1)) ? PortText::Refused : PortText::NotANumber;
    if (!is_digits(s)) return PortText::NotANumber;
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // 70000 fits 32 bits and fails the range test; 4294967296 does not fit and fails through `ec`.
    // Both are digits, so they refuse the authority instead of becoming part of a name.
    if (ec != std::errc() || p != s.data() + s.size() || v == 0 || v > 65535) return PortText::Refused;
    port = static_cast<std::uint16_t>(v);
    return PortText::Port;
}

// Splits at runs of Unicode white space, ignoring it at both ends.
std::vector<std::string_view> split_whitespace(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // Offset of the word being read, empty between words. Runs of white space thus give no empty
    // words: a request line with two blanks after GET still splits into three.
    std::optional<std::size_t> start;
    while (i < s.size()) {
        const std::size_t at = i;
        const char32_t c = base::utf8_next(s, i);
        if (base::is_unicode_whitespace(c)) {
            if (start) out.push_back(s.substr(*start, at - *start));
            start.reset();
        } else if (!start) {
            start = at;
        }
    }
    if (start) out.push_back(s.substr(*start));
    return out;
}

// Calls f(line) for each line of `text` split at LF, trailing CRs removed.
template <class F>
void for_each_line(std::string_view text, F&& f) {
    while (!text.empty()) {
        const std::size_t lf = text.find('\n');
        std::string_view line = text.substr(0, lf);
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!f(line)) return;
        if (lf == std::string_view::npos) return;
        text.remove_prefix(lf + 1);
    }
}

// The header lines of a head: everything after the request line's CR LF.
std::string_view header_section(std::string_view head) {
    // The blank line stays in the result, and the walkers use it as their stop. With no CR LF at
    // all the section is empty, so a lone request line has no fields.
    const std::size_t end = head.find(kCrlf);
    return end == std::string_view::npos ? std::string_view{} : head.substr(end + 2);
}

bool is_name(std::string_view line_name, std::string_view name) {
    return base::ascii_iequals(trim_ows(line_name), name);
}

// RFC 9110 token characters, the only ones a field name may hold.
bool is_tchar(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Fields that concern only the connection to the proxy or this one hop; they never go on.
bool is_hop_field(std::string_view name) {
    // Host is listed although it is no hop-by-hop field: the client's own is dropped so that it
    // cannot disagree with one put in by insert_host_line.
    for (std::string_view hop : {"connection", "proxy-connection", "keep-alive", "proxy-authorization", "host"}) {
        if (base::ascii_iequals(name, hop)) return true;
    }
    return false;
}

// The options a head's Connection fields list, in lower case.
std::vector<std::string> connection_options(std::string_view head) {
    std::vector<std::string> out;
    for_each_line(header_section(head), [&](std::string_view line) {
        if (line.empty()) return false;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !base::ascii_iequals(line.substr(0, colon), "connection")) return true;
        std::string_view rest = line.substr(colon + 1);
        for (;;) {
            const std::size_t comma = rest.find(',');
            const std::string_view option = trim_ows(rest.substr(0, comma));
            if (!option.empty()) out.push_back(base::ascii_lower(option));
            if (comma == std::string_view::npos) break;
            rest.remove_prefix(comma + 1);
        }
        return true;
    });
    return out;
}

// Digits only, and a value past 64 bits, such as 18446744073709551616, is no length rather than a
// wrapped one.
std::optional<std::uint64_t> parse_length(std::string_view s) {
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

}  // namespace

std::string proxy_response(std::string_view status_line) {
    std::string out(status_line);
    out += kCrlf;
    if (status_line != kStatusEstablished) {
        out += "Connection: close";
        out += kCrlf;
    }
    out += kCrlf;
    return out;
}

// The result counts the blank line in: "GET / HTTP/1.1" is 14 bytes, and the four end bytes make
// it 18. Bare LFs do not end a head here.
std::optional<std::size_t> find_head_end(std::span<const std::uint8_t> bytes) {
    static constexpr std::uint8_t kEnd[] = {'\r', '\n', '\r', '\n'};
    if (bytes.size() < 4) return std::nullopt;
    auto it = std::search(bytes.begin(), bytes.end(), std::begin(kEnd), std::end(kEnd));
    if (it == bytes.end()) return std::nullopt;
    return static_cast<std::size_t>(it - bytes.begin()) + 4;
}

HeadBuffer::State HeadBuffer::append(std::span<const std::uint8_t> bytes) {
    // head_len_ doubles as the completion flag. Bytes given after completion are not stored, so
    // views from head() and leftover() are not upset by a further call.
    if (head_len_ != 0) return State::Complete;
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
    // The size test comes first: a blank line in the read that crosses the limit is too late.
    if (buf_.size() > kHeadLimit) return State::TooLarge;
    // Searches the whole buffer, not just the new bytes, as the four end bytes may be split
    // between two reads. What follows the head in the same read stays for leftover().
    if (auto end = find_head_end(buf_)) {
        head_len_ = *end;
        return State::Complete;
    }
    return State::NeedMore;
}

std::string_view HeadBuffer::head() const {
    return std::string_view(reinterpret_cast<const char*>(buf_.data()), head_len_);
}

std::span<const std::uint8_t> HeadBuffer::leftover() const {
    return std::span<const std::uint8_t>(buf_).subspan(head_len_);
}


// Tries the readings in a fixed order: bare IPv4, bare IPv6, bracketed IPv6, host with port, then
// the whole text as a name. An earlier reading wins, so the order decides what ambiguous text
// means.
std::optional<Authority> parse_authority(std::string_view text, std::uint16_t default_port) {
    if (const std::size_t at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);
    text = base::trim_unicode_whitespace(text);
    if (text.empty()) return std::nullopt;

    if (text.size() <= 15) {
        if (auto v4 = base::parse_ipv4(text)) return Authority{base::TargetAddr::ipv4(*v4), default_port};
    }
    // Must come before the split at the last colon: "2001:db8::1:80" is a whole address with 80 as
    // its last group, and gets the default port.
    if (auto v6 = base::parse_ipv6(text)) return Authority{base::TargetAddr::ipv6(*v6), default_port};

    if (text.front() == '[') {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        auto v6 = base::parse_ipv6(text.substr(1, close - 1));
        if (!v6) return std::nullopt;
        std::uint16_t port = default_port;
        const std::string_view after = text.substr(close + 1);
        if (!after.empty() && after.front() == ':') {
            // After a bracket the port must be a real one: "[::1]:" and "[::1]:x" are refused,
            // with no fallback to a name.
            if (read_port(after.substr(1), port) != PortText::Port) return std::nullopt;
        }
        return Authority{base::TargetAddr::ipv6(*v6), port};
    }

    if (const std::size_t colon = text.rfind(':'); colon != std::string_view::npos) {
        const std::string_view host = text.substr(0, colon);
        std::uint16_t port = 0;
        switch (read_port(text.substr(colon + 1), port)) {
            // A number that is no port is refused whatever the host: taking the whole text
            // as a name would send a request nobody meant somewhere.
            case PortText::Refused: return std::nullopt;
            case PortText::NotANumber: break;
            case PortText::Port:
                if (host.empty()) return std::nullopt;
                if (auto v4 = base::parse_ipv4(host)) return Authority{base::TargetAddr::ipv4(*v4), port};
                // An address with a port but no brackets gets here when the whole was no address:
                // "::1:50000" ends in five digits, too many for a group, so it splits into ::1 and
                // port 50000.
                if (host.find(':') != std::string_view::npos) {
                    if (auto v6 = base::parse_ipv6(host)) return Authority{base::TargetAddr::ipv6(*v6), port};
                }
                return Authority{base::TargetAddr::domain(std::string(host)), port};
        }
    }
    return Authority{base::TargetAddr::domain(std::string(text)), default_port};
}

std::optional<RequestTarget> parse_request_head(std::string_view request_target, std::string_view head) {
    if (base::starts_with_ascii_icase(request_target, "http://")) {
        const std::string_view rest = request_target.substr(7);
        const std::size_t end = rest.find_first_of("/?#");
        auto auth = parse_authority(rest.substr(0, end), kHttpDefaultPort);
        if (!auth) return std::nullopt;
        std::string path = end == std::string_view::npos ? std::string("/") : std::string(rest.substr(end));
        return RequestTarget{std::move(auth->target), auth->port, std::move(path)};
    }
    if (request_target.empty() || (request_target.front() != '/' && request_target != "*")) return std::nullopt;

    std::optional<std::string_view> host;
    for_each_line(head, [&](std::string_view line) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos || !base::ascii_iequals(line.substr(0, colon), "host")) return true;
        const std::string_view value = base::trim_unicode_whitespace(line.substr(colon + 1));
        // An empty Host is passed over and the first one with a value wins; the walk stops there,
        // so later ones are not consulted.
        if (value.empty()) return true;
        host = value;
        return false;
    });
    if (!host) return std::nullopt;
    auto auth = parse_authority(*host, kHttpDefaultPort);
    if (!auth) return std::nullopt;
    return RequestTarget{std::move(auth->target), auth->port, std::string(request_target)};
}

BodyFraming request_framing(std::string_view head) {
    BodyFraming out;
    // Shared by every Content-Length field and list item: "5, 5" is accepted as 5, while "5, 6" or
    // "5," makes the head unreadable.
    std::optional<std::uint64_t> length;
    bool te_seen = false;
    bool readable = true;
    std::string last_coding;
    bool chunked_not_last = false;

    for_each_line(header_section(head), [&](std::string_view line) {
        if (line.empty()) return false;  // the blank line ends the head
        if (is_ows(line.front())) {      // a folded continuation line
            readable = false;
            return false;
        }
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) return true;
        const std::string_view name = line.substr(0, colon);
        const std::string_view value = trim_ows(line.substr(colon + 1));
        const bool padded = trim_ows(name).size() != name.size();
        if (is_name(name, "content-length")) {
            // The assignment is also the callback's result, so it marks the head and stops the
            // walk in one step. A blank before the colon is refused because servers may differ on
            // whether such a field counts.
            if (padded) return readable = false;
            std::string_view rest = value;
            for (;;) {
                const std::size_t comma = rest.find(',');
                auto v = parse_length(trim_ows(rest.substr(0, comma)));
                if (!v || (length && *length != *v)) return readable = false;
                length = v;
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        } else if (is_name(name, "transfer-encoding")) {
            if (padded) return readable = false;
            te_seen = true;
            std::string_view rest = value;
            for (;;) {
                const std::size_t comma = rest.find(',');
                const std::string_view coding = trim_ows(rest.substr(0, comma));
                if (!coding.empty()) {
                    // Runs before last_coding is replaced: "chunked, gzip" and "chunked, chunked"
                    // both set it. The state lives outside the callback, so codings spread over
                    // several fields are judged as one list.
                    if (base::ascii_iequals(last_coding, "chunked")) chunked_not_last = true;
                    last_coding = std::string(coding);
                }
                if (comma == std::string_view::npos) break;
                rest.remove_prefix(comma + 1);
            }
        } else if (is_name(name, "upgrade") && !value.empty()) {
            out.upgrade = true;
        }
        return true;
    });

    // Length and Transfer-Encoding together give two ends for one body, and the server might pick
    // the other one, reading body bytes as a request.
    if (!readable || (te_seen && length) || chunked_not_last) {
        out.kind = BodyFraming::Kind::Unreadable;
    } else if (te_seen) {
        // A request body whose last coding is not chunked has no mark for its end, so "gzip" alone
        // is unreadable, and so is an empty field.
        out.kind = base::ascii_iequals(last_coding, "chunked") ? BodyFraming::Kind::Chunked
                                                               : BodyFraming::Kind::Unreadable;
    } else if (length && *length > 0) {
        out.kind = BodyFraming::Kind::Length;
        out.length = *length;
    }
    return out;
}

bool is_field_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), is_tchar);
}

bool field_lines_are_sound(std::string_view head) {
    // A CR that does not end a line may end one for the server and hide a field from us.
    for (std::size_t i = head.find('\r'); i != std::string_view::npos; i = head.find('\r', i + 1)) {
        if (i + 1 >= head.size() || head[i + 1] != '\n') return false;
    }
    bool sound = true;
    for_each_line(header_section(head), [&](std::string_view line) {
        if (line.empty()) return false;              // the blank line ends the head
        // A field holding a NUL is invalid (RFC 9110): a server that ends the value there
        // would read another field than the one checked here.
        if (line.find('\0') != std::string_view::npos) return sound = false;
        if (is_ows(line.front())) return true;       // a folded line: the framing check refuses it
        const std::size_t colon = line.find(':');
        // A blank is no token character, so "Host : x" fails here, as do a line without a colon
        // and one with nothing before it.
        sound = colon != std::string_view::npos && is_field_name(line.substr(0, colon));
        return sound;
    });
    return sound;
}

std::optional<std::string> rewrite_head(std::string_view head, std::string_view method, std::string_view path,
                                        std::string_view version, bool upgrade) {
    const std::vector<std::string> options = connection_options(head);
    for (const auto& o : options) {
        // Dropping these would change how the server finds the request's end or target.
        if (o == "host" || o == "content-length" || o == "transfer-encoding") return std::nullopt;
    }
    // Upgrade is tested first, since "Connection: Upgrade" would otherwise put it on the drop
    // list.
    const auto dropped = [&](std::string_view name) {
        if (upgrade && base::ascii_iequals(name, "upgrade")) return false;
        if (is_hop_field(name)) return true;
        return std::any_of(options.begin(), options.end(), [&](const std::string& o) { return base::ascii_iequals(name, o); });
    };

    std::string out;
    out.reserve(head.size() + 32);
    out.append(method).append(" ").append(path).append(" ").append(version).append(kCrlf);
    std::string_view rest = header_section(head);
    bool dropping = false;  // inside a dropped field line and its continuations
    while (!rest.empty()) {
        const std::size_t lf = rest.find('\n');
        const std::size_t len = lf == std::string_view::npos ? rest.size() : lf + 1;
        const std::string_view line = rest.substr(0, len);
        rest.remove_prefix(len);
        if (line == kCrlf || line == "\n") {  // the blank line that ends the head
            // The client's Connection field was dropped; without a new one naming it, the kept
            // Upgrade would have no effect.
            if (upgrade) out.append("Connection: upgrade").append(kCrlf);
            out.append(line);
            break;
        }
        const bool continuation = is_ows(line.front());
        // A continuation shares the fate of its field: the flag is left alone, so no half of a
        // dropped value can stick to the field before.
        if (!continuation) {
            const std::size_t colon = line.find(':');
            dropping = colon != std::string_view::npos && dropped(line.substr(0, colon));
        }
        if (!dropping) out.append(line);
    }
    return out;
}

std::string host_field(const base::TargetAddr& target, std::uint16_t port) {
    std::string out;
    // IPv6 needs its brackets, or the port after it would read as one more group: "[::1]:8080".
    switch (target.kind()) {
        case base::TargetAddr::Kind::Domain: out = target.as_domain(); break;
        case base::TargetAddr::Kind::Ipv4: out = target.as_ipv4().to_string(); break;
        case base::TargetAddr::Kind::Ipv6: out = "[" + target.as_ipv6().to_string() + "]"; break;
    }
    if (port != kHttpDefaultPort) out += ":" + std::to_string(port);
    return out;
}

// Places the line right after the request line. It does not look for a Host already there, so the
// caller must pass a request without one, or there would be two; a request with no CR LF is left
// unchanged.
void insert_host_line(Bytes& request, std::string_view host) {
    static constexpr std::uint8_t kLineEnd[] = {'\r', '\n'};
    auto at = std::search(request.begin(), request.end(), std::begin(kLineEnd), std::end(kLineEnd));
    if (at == request.end()) return;
    const std::string line = "Host: " + std::string(host) + std::string(kCrlf);
    request.insert(at + 2, line.begin(), line.end());
}

std::optional<ProxyRequest> parse_proxy_request(std::string_view head, std::span<const std::uint8_t> leftover) {
    if (!is_valid_utf8(head)) return std::nullopt;
    const std::size_t line_end = head.find(kCrlf);
    const auto tokens = split_whitespace(head.substr(0, line_end));
    if (tokens.size() != 3) return std::nullopt;
    const std::string_view method = tokens[0];
    const std::string_view request_target = tokens[1];
    const std::string_view version = tokens[2];
    if (version.size() < 5 || !version.starts_with("HTTP/")) return std::nullopt;
    // Has to pass before the fields are read: the Host lookup and the framing below then work on
    // field lines without stray CRs or NULs.
    if (!field_lines_are_sound(head)) return std::nullopt;

    ProxyRequest req;
    if (base::ascii_iequals(method, "CONNECT")) {
        auto auth = parse_authority(request_target, kConnectDefaultPort);
        if (!auth) return std::nullopt;
        req.kind = ProxyRequest::Kind::Connect;
        req.target = std::move(auth->target);
        req.port = auth->port;
        // What the client sent right behind the head is already tunnel data and must not be lost.
        req.data.assign(leftover.begin(), leftover.end());
        return req;
    }
    auto target = parse_request_head(request_target, head);
    if (!target) return std::nullopt;
    req.framing = request_framing(head);
    // A request whose end cannot be found would let whatever follows it pass unread.
    if (req.framing.kind == BodyFraming::Kind::Unreadable) return std::nullopt;
    req.kind = ProxyRequest::Kind::Forward;
    req.target = std::move(target->target);
    req.port = target->port;
    // An answer to HEAD has no body whatever its length field says, so code that follows the
    // answers needs to know. Method names are case-sensitive, so "head" does not set this.
    req.framing.head_method = method == "HEAD";
    auto rewritten = rewrite_head(head, method, target->path, version, req.framing.upgrade);
    if (!rewritten) return std::nullopt;
    // Holds the head alone. Unlike for a CONNECT, `leftover` is not copied: those bytes may be
    // body or another request, and the caller still has them to check.
    req.data.assign(rewritten->begin(), rewritten->end());
    return req;
}

}  // namespace client::http
