#include "sorvel/client/http/forward.hpp"

#include <algorithm>
#include <string_view>

#include "base/text.hpp"

namespace http {

namespace {

// A chunk-size line with its extensions may not be longer than this.
constexpr std::size_t kChunkLineLimit = 4096;

bool same_target(const kvxtp::TargetAddr& a, const kvxtp::TargetAddr& b) {
    if (a.is_domain() && b.is_domain()) return base::ascii_iequals(a.as_domain(), b.as_domain());
    return a == b;
}

int hex_value(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The size of a chunk-size line (CR LF included): hex digits, then nothing or extensions
// after ';'. None when it does not read.
std::optional<std::uint64_t> chunk_size(std::span<const std::uint8_t> line) {
    if (line.size() < 2 || line[line.size() - 2] != '\r') return std::nullopt;
    line = line.first(line.size() - 2);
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

}  // namespace

ForwardReader::ForwardReader(kvxtp::TargetAddr target, std::uint16_t port, BodyFraming first)
    : target_(std::move(target)), port_(port) {
    start_body(first);
}

void ForwardReader::refuse() {
    state_ = State::Refused;
    head_.clear();
    line_.clear();
}

void ForwardReader::start_body(const BodyFraming& framing) {
    upgrade_after_ = framing.upgrade;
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
        phase_ = Phase::Raw;
        state_ = State::Raw;
        return;
    }
    phase_ = Phase::Head;
    head_.clear();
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
        auto size = chunk_size(line_);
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
    append(out, line_);
    trailer_bytes_ += line_.size();
    const bool last = line_.size() == 2;
    line_.clear();
    if (last) end_of_request();
}

void ForwardReader::feed(std::span<const std::uint8_t> in, Bytes& out) {
    Bytes carry;
    while (!in.empty() && state_ != State::Refused) {
        switch (phase_) {
            case Phase::Raw:
                append(out, in);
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

}  // namespace http
