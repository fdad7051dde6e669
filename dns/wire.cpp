#include "dns/wire.hpp"

#include "base/check.hpp"
#include "dns/bytes.hpp"

namespace dns {
namespace {

constexpr std::size_t kMaxNameWireLen = 255;
constexpr std::size_t kErrorReplyReserve = 44;
constexpr std::size_t kAnswerReplyReserve = 512;

using bytes::put_u16;
using bytes::read_u16;

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    put_u16(out, static_cast<std::uint16_t>(v >> 16));
    put_u16(out, static_cast<std::uint16_t>(v));
}

void check_request(std::span<const std::uint8_t> request, std::size_t question_start,
                   std::size_t question_end) {
    TAVO_CHECK(request.size() >= kDnsHeaderLen, "request was already validated");
    TAVO_CHECK(question_start <= question_end && question_end <= request.size() &&
                   request.size() - question_end >= 4,
               "question offsets come from parse_dns_question on this request");
}

std::uint16_t request_rd(std::span<const std::uint8_t> request) {
    return (request[2] & 0x01) != 0 ? kFlagRd : 0;
}

// Header and question of a reply; the question is the request's, byte for byte.
std::vector<std::uint8_t> start_reply(std::span<const std::uint8_t> request,
                                      std::size_t question_start, std::size_t question_end,
                                      std::uint16_t flags, std::uint16_t ancount,
                                      std::size_t reserve) {
    std::vector<std::uint8_t> out;
    out.reserve(reserve);
    write_dns_header(DnsHeader{.id = read_u16(request, 0),
                               .flags = flags,
                               .qdcount = 1,
                               .ancount = ancount,
                               .nscount = 0,
                               .arcount = 0},
                     out);
    out.insert(out.end(), request.begin() + static_cast<std::ptrdiff_t>(question_start),
               request.begin() + static_cast<std::ptrdiff_t>(question_end + 4));
    return out;
}

template <typename Addr>
std::vector<std::uint8_t> answer_response(std::span<const std::uint8_t> request,
                                          std::size_t question_start, std::size_t question_end,
                                          std::span<const Addr> addrs, std::uint16_t type,
                                          std::uint32_t ttl) {
    check_request(request, question_start, question_end);
    const auto flags = static_cast<std::uint16_t>(kFlagQr | kFlagRa | request_rd(request));
    auto out = start_reply(request, question_start, question_end, flags,
                           static_cast<std::uint16_t>(addrs.size()), kAnswerReplyReserve);
    for (const Addr& a : addrs) {
        out.push_back(0xC0);  // pointer to the question name at offset 12
        out.push_back(0x0C);
        put_u16(out, type);
        put_u16(out, kClassIn);
        put_u32(out, ttl);
        put_u16(out, static_cast<std::uint16_t>(a.octets.size()));
        out.insert(out.end(), a.octets.begin(), a.octets.end());
    }
    return out;
}

}  // namespace

std::expected<DnsQuestion, DnsQuestionError> parse_dns_question(std::span<const std::uint8_t> msg) {
    std::size_t pos = kDnsHeaderLen;
    std::size_t wire_len = 0;
    std::string name;
    for (;;) {
        if (pos >= msg.size()) return std::unexpected(DnsQuestionError::Truncated);
        const std::size_t len = msg[pos];
        if (len == 0) {
            if (msg.size() - pos < 5) return std::unexpected(DnsQuestionError::Truncated);
            return DnsQuestion{.name = std::move(name),
                               .question_start = kDnsHeaderLen,
                               .question_end = pos + 1,
                               .qtype = read_u16(msg, pos + 1),
                               .qclass = read_u16(msg, pos + 3)};
        }
        if (len >= 192) return std::unexpected(DnsQuestionError::CompressedName);
        if (len >= 64) return std::unexpected(DnsQuestionError::LabelTooLong);
        if (msg.size() - pos - 1 < len) return std::unexpected(DnsQuestionError::Truncated);
        if (!name.empty()) name.push_back('.');
        for (std::size_t i = pos + 1; i <= pos + len; ++i) {
            const std::uint8_t b = msg[i];
            if (b >= 'A' && b <= 'Z') {
                name.push_back(static_cast<char>(b - 'A' + 'a'));
            } else if (b >= 0x80) {
                // Latin-1 reading: U+0080..U+00FF as two bytes of UTF-8.
                name.push_back(static_cast<char>(0xC0 | (b >> 6)));
                name.push_back(static_cast<char>(0x80 | (b & 0x3F)));
            } else {
                name.push_back(static_cast<char>(b));
            }
        }
        wire_len += len + 1;
        if (wire_len > kMaxNameWireLen) return std::unexpected(DnsQuestionError::NameTooLong);
        pos += len + 1;
    }
}

void write_dns_header(const DnsHeader& header, std::vector<std::uint8_t>& out) {
    put_u16(out, header.id);
    put_u16(out, header.flags);
    put_u16(out, header.qdcount);
    put_u16(out, header.ancount);
    put_u16(out, header.nscount);
    put_u16(out, header.arcount);
}

std::vector<std::uint8_t> dns_error_response(std::span<const std::uint8_t> request,
                                             std::size_t question_start, std::size_t question_end,
                                             std::uint8_t rcode) {
    check_request(request, question_start, question_end);
    // Opcode, AA, TC and Z are never echoed; RCODE occupies the low four bits.
    const auto flags = static_cast<std::uint16_t>(kFlagQr | kFlagRa | request_rd(request) |
                                                  (rcode & 0x0F));
    return start_reply(request, question_start, question_end, flags, 0, kErrorReplyReserve);
}

std::vector<std::uint8_t> dns_answer_response(std::span<const std::uint8_t> request,
                                              std::size_t question_start, std::size_t question_end,
                                              std::span<const base::Ipv4Addr> addrs,
                                              std::uint32_t ttl) {
    return answer_response(request, question_start, question_end, addrs, kTypeA, ttl);
}

std::vector<std::uint8_t> dns_answer_response(std::span<const std::uint8_t> request,
                                              std::size_t question_start, std::size_t question_end,
                                              std::span<const base::Ipv6Addr> addrs,
                                              std::uint32_t ttl) {
    return answer_response(request, question_start, question_end, addrs, kTypeAaaa, ttl);
}

}  // namespace dns
