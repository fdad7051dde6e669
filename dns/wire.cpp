/*
 * Turns a raw DNS query into its question and builds the reply bytes for it. parse_dns_question
 * walks the length-prefixed labels after the header and returns lower-cased text plus the
 * question's offsets. The caller hands those offsets, with the same request, to dns_error_response
 * or dns_answer_response. Both check them, work out the flags and let start_reply write a fresh
 * header and copy the question bytes, so letter case survives in the reply although the parsed
 * name loses it.
 */
#include "dns/wire.hpp"

#include "base/bytes.hpp"
#include "base/check.hpp"

namespace dns {
namespace {

constexpr std::size_t kMaxNameWireLen = 255;
// Starting capacities, not limits: a longer reply makes the vector grow. An error reply fits in 44
// bytes while the name takes up to 28 on the wire (12 + 28 + 4).
constexpr std::size_t kErrorReplyReserve = 44;
constexpr std::size_t kAnswerReplyReserve = 512;

// Has to run before request_rd and start_reply, which use the request and offsets without checks
// of their own.
void check_request(std::span<const std::uint8_t> request, std::size_t question_start,
                   std::size_t question_end) {
    TAVO_CHECK(request.size() >= kDnsHeaderLen, "request was already validated");
    // question_end is compared with the size before the subtraction, which is unsigned and would
    // wrap. The 4 bytes are QTYPE and QCLASS.
    TAVO_CHECK(question_start <= question_end && question_end <= request.size() &&
                   request.size() - question_end >= 4,
               "question offsets come from parse_dns_question on this request");
}

std::uint16_t request_rd(std::span<const std::uint8_t> request) {
    // Byte 2 is the high half of the flags, so RD, 0x0100 in the 16-bit value, is bit 0 here.
    return (request[2] & 0x01) != 0 ? kFlagRd : 0;
}

// Header and question of a reply; the question is the request's, byte for byte.
std::vector<std::uint8_t> start_reply(std::span<const std::uint8_t> request,
                                      std::size_t question_start, std::size_t question_end,
                                      std::uint16_t flags, std::uint16_t ancount,
                                      std::size_t reserve) {
    std::vector<std::uint8_t> out;
    out.reserve(reserve);
    // Only the ID is taken from the request's header; the counts are set anew, one question even
    // if the request held more.
    write_dns_header(DnsHeader{.id = base::ByteReader(request).u16be(),
                               .flags = flags,
                               .qdcount = 1,
                               .ancount = ancount,
                               .nscount = 0,
                               .arcount = 0},
                     out);
    // question_end is the offset of QTYPE, so + 4 takes in QTYPE and QCLASS and leaves out
    // whatever follows them.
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
    base::ByteWriter w(out);
    // The pointer below works because start_reply puts the question right after the 12-byte
    // header. An A record takes 16 bytes, an AAAA record 28.
    for (const Addr& a : addrs) {
        w.u16be(0xC00C);  // pointer to the question name at offset 12
        w.u16be(type);
        w.u16be(kClassIn);
        w.u32be(ttl);
        w.u16be_prefixed([&] { w.bytes(a.octets); });
    }
    return out;
}

}  // namespace

std::expected<DnsQuestion, DnsQuestionError> parse_dns_question(std::span<const std::uint8_t> msg) {
    base::ByteReader r(msg);
    // Not tested here: for a message under 12 bytes the failure shows at the failed() test after
    // the next read.
    r.skip(kDnsHeaderLen);
    std::size_t wire_len = 0;
    std::string name;
    for (;;) {
        const std::size_t len = r.u8();
        if (r.failed()) return std::unexpected(DnsQuestionError::Truncated);
        if (len == 0) {
            const std::size_t question_end = r.position();
            const std::uint16_t qtype = r.u16be();
            const std::uint16_t qclass = r.u16be();
            if (r.failed()) return std::unexpected(DnsQuestionError::Truncated);
            return DnsQuestion{.name = std::move(name),
                               .question_start = kDnsHeaderLen,
                               .question_end = question_end,
                               .qtype = qtype,
                               .qclass = qclass};
        }
        // Pointers are picked out first, since 192 and up would also pass the next test. Beyond
        // both tests len is 1 to 63.
        if (len >= 192) return std::unexpected(DnsQuestionError::CompressedName);
        if (len >= 64) return std::unexpected(DnsQuestionError::LabelTooLong);
        const auto label = r.take(len);
        if (r.failed()) return std::unexpected(DnsQuestionError::Truncated);
        if (!name.empty()) name.push_back('.');
        for (const std::uint8_t b : label) {
            if (b >= 'A' && b <= 'Z') {
                name.push_back(static_cast<char>(b - 'A' + 'a'));
            } else if (b >= 0x80) {
                // Latin-1 reading: U+0080..U+00FF as two bytes of UTF-8.
                name.push_back(static_cast<char>(0xC0 | (b >> 6)));
                // For 0xE9 the line above gives 0xC3 and this one 0xA9.
                name.push_back(static_cast<char>(0x80 | (b & 0x3F)));
            } else {
                name.push_back(static_cast<char>(b));
            }
        }
        // The length byte counts too: four 63-byte labels make 4 * 64 = 256 and are refused. A
        // label cut short has already returned Truncated by now.
        wire_len += len + 1;
        if (wire_len > kMaxNameWireLen) return std::unexpected(DnsQuestionError::NameTooLong);
    }
}

std::optional<DnsHeader> read_dns_header(std::span<const std::uint8_t> msg) {
    base::ByteReader r(msg);
    // Initializers in braces run left to right, so the reads follow the wire order; one failed()
    // test then covers all six.
    DnsHeader h{.id = r.u16be(),
                .flags = r.u16be(),
                .qdcount = r.u16be(),
                .ancount = r.u16be(),
                .nscount = r.u16be(),
                .arcount = r.u16be()};
    if (r.failed()) return std::nullopt;
    return h;
}

void write_dns_header(const DnsHeader& header, std::vector<std::uint8_t>& out) {
    base::ByteWriter w(out);
    w.u16be(header.id);
    w.u16be(header.flags);
    w.u16be(header.qdcount);
    w.u16be(header.ancount);
    w.u16be(header.nscount);
    w.u16be(header.arcount);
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

// The overload fixes the record type; the request's QTYPE is not consulted, so the caller has to
// pick the matching address family.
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
