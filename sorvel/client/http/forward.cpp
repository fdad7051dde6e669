#include "sorvel/client/http/forward.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include "base/target_addr.hpp"
#include "base/text.hpp"

namespace client::http {

namespace {

// A chunk-size line with its extensions may not be longer than this.
constexpr std::size_t kChunkLineLimit = 4096;

bool same_target(const base::TargetAddr& a, const base::TargetAddr& b) {
    if (a.is_domain() && b.is_domain()) return base::ascii_iequals(a.as_domain(), b.as_domain());
    return a == b;
}

int hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The line without its end: CR LF, or, where `bare_lf` allows it, a lone LF. None when the
// line does not end so.
std::optional<std::span<const std::uint8_t>> line_body(std::span<const std::uint8_t> line, bool bare_lf) {
    if (line.empty() || line.back() != '\n') return std::nullopt;
    line = line.first(line.size() - 1);
    if (!line.empty() && line.back() == '\r') return line.first(line.size() - 1);
    if (bare_lf) return line;
    return std::nullopt;
}

// The size of a chunk-size line (its end included): hex digits, then nothing or extensions
// after ';'. None when it does not read.
std::optional<std::uint64_t> chunk_size(std::span<const std::uint8_t> whole, bool bare_lf) {
    const auto body = line_body(whole, bare_lf);
    if (!body) return std::nullopt;
    std::span<const std::uint8_t> line = *body;
    std::uint64_t size = 0;
    std::size_t i = 0;
    for (; i < line.size() && hex_value(line[i]) >= 0; ++i) {
        if (size >> 60) return std::nullopt;  // past 64 bits
        size = size * 16 + static_cast<std::uint64_t>(hex_value(line[i]));
    }
    if (i == 0) return std::nullopt;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i < line.size() && line[i] != ';') return std::nullopt;
    for (; i < line.size(); ++i) {
        if (line[i] == '\r' || line[i] == '\n') return std::nullopt;
    }
    return size;
}

void append(Bytes& out, std::span<const std::uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// A response head (and each trailer section) may not grow past this many bytes; beyond
// it the reader stops following the server.
constexpr std::size_t kReplyHeadLimit = 65536;

std::string_view as_text(std::span<const std::uint8_t> b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

bool is_blank_line(std::span<const std::uint8_t> line) { return line.size() == 2 && line[0] == '\r'; }

// The server's side follows RFC 9112's leniency: a line may end with a lone LF (a CR
// before it is part of the end). The client's side keeps CR LF.

// Where the head that `bytes` begins ends (after its empty line), looking for that line's
// end from `from` on; none while it has not come.
std::optional<std::size_t> find_reply_head_end(std::span<const std::uint8_t> bytes, std::size_t from) {
    for (std::size_t i = from; i < bytes.size(); ++i) {
        if (bytes[i] != '\n') continue;
        // An empty line: this LF follows the head's start or another line's LF, with at
        // most a CR between.
        std::size_t j = i;
        if (j > 0 && bytes[j - 1] == '\r') --j;
        if (j == 0 || bytes[j - 1] == '\n') return i + 1;
    }
    return std::nullopt;
}

// The head with every line ended by CR LF, for the readers of fields and status.
std::string crlf_lines(std::span<const std::uint8_t> head) {
    std::string out;
    out.reserve(head.size() + 16);
    for (std::size_t i = 0; i < head.size(); ++i) {
        if (head[i] == '\n' && (i == 0 || head[i - 1] != '\r')) out += '\r';
        out += static_cast<char>(head[i]);
    }
    return out;
}

// The name of a trailer line "name: value" CR LF; none for a folded line, a line without
// a colon, a name that is not a token, or a CR or NUL inside the line (as in a head).
std::optional<std::string_view> trailer_name(std::span<const std::uint8_t> line) {
    std::string_view text = as_text(line);
    text.remove_suffix(2);
    if (text.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos) return std::nullopt;
    const std::size_t colon = text.find(':');
    if (colon == std::string_view::npos || !is_field_name(text.substr(0, colon))) return std::nullopt;
    return text.substr(0, colon);
}

// The status code of a response head's status line ("HTTP/x.y NNN ..."), or none.
std::optional<int> status_code(std::string_view head) {
    if (!head.starts_with("HTTP/")) return std::nullopt;
    const std::size_t sp = head.find(' ');
    if (sp == std::string_view::npos || head.size() < sp + 4) return std::nullopt;
    int code = 0;
    for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (head[i] < '0' || head[i] > '9') return std::nullopt;
        code = code * 10 + (head[i] - '0');
    }
    if (head.size() > sp + 4 && head[sp + 4] != ' ' && head[sp + 4] != '\r') return std::nullopt;
    return code;
}

bool has_field(std::string_view head, std::string_view name) {
    std::size_t at = head.find("\r\n");
    while (at != std::string_view::npos) {
        const std::string_view line = head.substr(at + 2);
        const std::size_t colon = line.find(':');
        const std::size_t end = line.find("\r\n");
        if (colon != std::string_view::npos && colon < end && base::ascii_iequals(line.substr(0, colon), name))
            return true;
        at = head.find("\r\n", at + 2);
    }
    return false;
}

}  // namespace

ForwardReader::ForwardReader(base::TargetAddr target, std::uint16_t port, BodyFraming first, std::string host)
    : target_(std::move(target)), port_(port), host_(std::move(host)) {
    start_body(first);
}

void ForwardReader::refuse() {
    state_ = State::Refused;
    head_.clear();
    line_.clear();
    held_.clear();
}

void ForwardReader::start_body(const BodyFraming& framing) {
    upgrade_after_ = framing.upgrade;
    early_answer_.reset();
    sent_.push_back(Sent{framing.head_method, framing.upgrade});
    // Answers can no longer be told apart: an Upgrade request is declined at once.
    if (framing.upgrade && reply_ == Reply::Lost) early_answer_ = false;
    switch (framing.kind) {
        case BodyFraming::Kind::Length:
            phase_ = Phase::Length;
            remaining_ = framing.length;
            return;
        case BodyFraming::Kind::Chunked:
            phase_ = Phase::ChunkSize;
            line_.clear();
            return;
        case BodyFraming::Kind::None: end_of_request(); return;
        case BodyFraming::Kind::Unreadable: refuse(); return;
    }
}

void ForwardReader::end_of_request() {
    if (upgrade_after_) {
        phase_ = Phase::AwaitUpgrade;
        if (early_answer_) answer_upgrade(*early_answer_);
        return;
    }
    phase_ = Phase::Head;
    head_.clear();
}

void ForwardReader::answer_upgrade(bool switched) {
    if (phase_ != Phase::AwaitUpgrade) {
        early_answer_ = switched;
        return;
    }
    upgrade_after_ = false;
    early_answer_.reset();
    if (switched) {
        phase_ = Phase::Raw;
        state_ = State::Raw;
        reply_ = Reply::Raw;
    } else {
        phase_ = Phase::Head;
        head_.clear();
    }
}

void ForwardReader::resume(Bytes& out) {
    if (awaiting_upgrade() || held_.empty()) return;
    const Bytes held = std::move(held_);
    held_.clear();
    feed(held, out);
}

void ForwardReader::step_head(std::span<const std::uint8_t>& in, Bytes& out, Bytes& carry) {
    // Empty lines before a request line are passed over (some clients send one after a body).
    if (head_.empty()) {
        while (!in.empty() && (in.front() == '\r' || in.front() == '\n')) in = in.subspan(1);
        if (in.empty()) return;
    }
    const std::size_t searched = head_.size() >= 3 ? head_.size() - 3 : 0;
    append(head_, in);
    in = {};
    auto end = find_head_end(std::span<const std::uint8_t>(head_).subspan(searched));
    if (!end) {
        if (head_.size() > kHeadLimit) refuse();
        return;
    }
    const std::size_t head_len = searched + *end;
    if (head_len > kHeadLimit) return refuse();
    const std::string_view head(reinterpret_cast<const char*>(head_.data()), head_len);
    auto req = parse_proxy_request(head, {});
    if (!req || req->kind != ProxyRequest::Kind::Forward || req->port != port_ || !same_target(req->target, target_))
        return refuse();
    insert_host_line(req->data, host_);
    append(out, req->data);
    // What followed the head is read as the body and beyond.
    carry.assign(head_.begin() + static_cast<std::ptrdiff_t>(head_len), head_.end());
    head_.clear();
    start_body(req->framing);
}

void ForwardReader::step_line(std::span<const std::uint8_t>& in, Bytes& out) {
    const auto lf = std::find(in.begin(), in.end(), std::uint8_t{'\n'});
    const std::size_t take = lf == in.end() ? in.size() : static_cast<std::size_t>(lf - in.begin()) + 1;
    line_.insert(line_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
    in = in.subspan(take);
    const std::size_t limit = phase_ == Phase::ChunkSize ? kChunkLineLimit : kHeadLimit - trailer_bytes_;
    if (line_.size() > limit) return refuse();
    if (line_.back() != '\n') return;

    if (phase_ == Phase::ChunkSize) {
        auto size = chunk_size(line_, false);
        if (!size) return refuse();
        append(out, line_);
        line_.clear();
        if (*size == 0) {
            phase_ = Phase::Trailer;
            trailer_bytes_ = 0;
        } else {
            phase_ = Phase::ChunkData;
            remaining_ = *size;
        }
        return;
    }
    // A trailer line; the empty one ends the body.
    if (line_.size() < 2 || line_[line_.size() - 2] != '\r') return refuse();
    trailer_bytes_ += line_.size();
    if (is_blank_line(line_)) {
        append(out, line_);
        line_.clear();
        return end_of_request();
    }
    auto name = trailer_name(line_);
    if (!name) return refuse();
    // Credentials meant for the proxy never go on, in the trailer either.
    if (!base::ascii_iequals(*name, "proxy-authorization")) append(out, line_);
    line_.clear();
}

void ForwardReader::reply_lost() {
    reply_ = Reply::Lost;
    reply_buf_.clear();
    sent_.clear();
    if (upgrade_after_) answer_upgrade(false);
}

void ForwardReader::server_ended() {
    if (reply_ != Reply::Raw) reply_lost();
}

void ForwardReader::reply_head(std::span<const std::uint8_t>& in, Bytes& carry) {
    const std::size_t searched = reply_buf_.size();
    append(reply_buf_, in);
    in = {};
    auto end = find_reply_head_end(reply_buf_, searched);
    if (!end) {
        if (reply_buf_.size() > kReplyHeadLimit) reply_lost();
        return;
    }
    const std::size_t head_len = *end;
    if (head_len > kReplyHeadLimit) return reply_lost();
    const std::string head_text = crlf_lines(std::span<const std::uint8_t>(reply_buf_).first(head_len));
    const std::string_view head = head_text;
    const auto code = status_code(head);
    if (!code || sent_.empty()) return reply_lost();
    carry.assign(reply_buf_.begin() + static_cast<std::ptrdiff_t>(head_len), reply_buf_.end());
    reply_buf_.clear();

    const Sent req = sent_.front();
    if (*code == 101) {
        if (!req.upgrade) return reply_lost();
        sent_.pop_front();
        reply_ = Reply::Raw;
        answer_upgrade(true);
        return;
    }
    if (*code < 200) return;  // an interim answer: the final one follows
    sent_.pop_front();
    if (req.upgrade) answer_upgrade(false);

    const BodyFraming framing = request_framing(head);
    if (req.head_method || *code == 204 || *code == 304) {
        reply_ = Reply::Head;
    } else {
        switch (framing.kind) {
            case BodyFraming::Kind::Length:
                reply_ = Reply::Length;
                reply_left_ = framing.length;
                break;
            case BodyFraming::Kind::Chunked: reply_ = Reply::ChunkSize; break;
            case BodyFraming::Kind::None:
                // Content-Length 0 ends here; no framing field at all runs to the server's end.
                reply_ = has_field(head, "content-length") ? Reply::Head : Reply::ToEnd;
                break;
            case BodyFraming::Kind::Unreadable: return reply_lost();
        }
    }
    if (reply_ == Reply::ToEnd && !sent_.empty()) return reply_lost();  // nothing after it is answered
}

void ForwardReader::reply_line(std::span<const std::uint8_t>& in) {
    const auto lf = std::find(in.begin(), in.end(), std::uint8_t{'\n'});
    const std::size_t take = lf == in.end() ? in.size() : static_cast<std::size_t>(lf - in.begin()) + 1;
    reply_buf_.insert(reply_buf_.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
    in = in.subspan(take);
    const std::size_t limit = reply_ == Reply::ChunkSize ? kChunkLineLimit : kReplyHeadLimit - reply_trailer_;
    if (reply_buf_.size() > limit) return reply_lost();
    if (reply_buf_.back() != '\n') return;
    if (reply_ == Reply::ChunkSize) {
        auto size = chunk_size(reply_buf_, true);
        reply_buf_.clear();
        if (!size) return reply_lost();
        if (*size == 0) {
            reply_ = Reply::Trailer;
            reply_trailer_ = 0;
        } else {
            reply_ = Reply::ChunkData;
            reply_left_ = *size;
        }
        return;
    }
    reply_trailer_ += reply_buf_.size();
    const auto body = line_body(reply_buf_, true);
    const bool last = body && body->empty();
    reply_buf_.clear();
    if (last) reply_ = Reply::Head;
}

void ForwardReader::feed_response(std::span<const std::uint8_t> in) {
    Bytes carry;
    while (!in.empty()) {
        switch (reply_) {
            case Reply::Raw:
            case Reply::ToEnd:
            case Reply::Lost: return;
            case Reply::Head: {
                Bytes next;
                reply_head(in, next);
                if (!next.empty()) {
                    carry = std::move(next);
                    in = carry;
                }
                break;
            }
            case Reply::Length:
            case Reply::ChunkData: {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(reply_left_, in.size()));
                in = in.subspan(n);
                reply_left_ -= n;
                if (reply_left_ == 0) {
                    reply_ = reply_ == Reply::Length ? Reply::Head : Reply::ChunkDataEnd;
                    reply_buf_.clear();
                }
                break;
            }
            case Reply::ChunkDataEnd: {
                // CR LF, or a lone LF, after a chunk's data.
                const std::uint8_t c = in.front();
                if (c != '\n' && (c != '\r' || !reply_buf_.empty())) return reply_lost();
                reply_buf_.push_back(c);
                in = in.subspan(1);
                if (c == '\n') {
                    reply_buf_.clear();
                    reply_ = Reply::ChunkSize;
                }
                break;
            }
            case Reply::ChunkSize:
            case Reply::Trailer: reply_line(in); break;
        }
    }
}

void ForwardReader::feed(std::span<const std::uint8_t> in, Bytes& out) {
    Bytes carry;
    while (!in.empty() && state_ != State::Refused) {
        switch (phase_) {
            case Phase::Raw:
                append(out, in);
                in = {};
                break;
            case Phase::AwaitUpgrade:
                // Held until the server has answered the Upgrade; the relay reads no
                // further meanwhile, so this is at most the rest of one read.
                append(held_, in);
                in = {};
                break;
            case Phase::Head: {
                Bytes next;
                step_head(in, out, next);
                if (!next.empty()) {
                    carry = std::move(next);
                    in = carry;
                }
                break;
            }
            case Phase::Length:
            case Phase::ChunkData: {
                const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, in.size()));
                append(out, in.first(n));
                in = in.subspan(n);
                remaining_ -= n;
                if (remaining_ == 0) {
                    if (phase_ == Phase::Length) {
                        end_of_request();
                    } else {
                        phase_ = Phase::ChunkDataEnd;
                        line_.clear();
                    }
                }
                break;
            }
            case Phase::ChunkDataEnd: {
                // The CR LF after a chunk's data.
                const std::uint8_t want = line_.empty() ? '\r' : '\n';
                if (in.front() != want) return refuse();
                line_.push_back(in.front());
                in = in.subspan(1);
                if (line_.size() == 2) {
                    append(out, line_);
                    line_.clear();
                    phase_ = Phase::ChunkSize;
                }
                break;
            }
            case Phase::ChunkSize:
            case Phase::Trailer: step_line(in, out); break;
        }
    }
}

}  // namespace client::http
