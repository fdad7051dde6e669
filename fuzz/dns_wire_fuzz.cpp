// libFuzzer target for the DNS question reader. Any input is a datagram as the split-DNS
// server receives it. A question that reads must have sane offsets, and every reply built
// from it must read back to the same question with the answers where the counts say.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/check.hpp"
#include "base/debug.hpp"
#include "base/net.hpp"
#include "dns/wire.hpp"

namespace {

void check_reply(const std::vector<std::uint8_t>& reply, std::span<const std::uint8_t> request,
                 const dns::DnsQuestion& q, std::size_t answers, std::size_t rdlength) {
    const std::size_t question_len = q.question_end + 4 - q.question_start;
    TAVO_CHECK(reply.size() == 12 + question_len + answers * (12 + rdlength), "reply length");
    TAVO_CHECK(reply[0] == request[0] && reply[1] == request[1], "id echoed");
    TAVO_CHECK((reply[2] & 0x80) != 0, "QR set");
    auto back = dns::parse_dns_question(reply);
    TAVO_CHECK(back.has_value(), "reply question reads back");
    TAVO_CHECK(back->name == q.name && back->question_end == q.question_end &&
                   back->qtype == q.qtype && back->qclass == q.qclass,
               "reply question equals the request's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> msg(data, size);
    auto q = dns::parse_dns_question(msg);
    if (!q) return 0;

    TAVO_CHECK(q->question_start == 12, "question starts after the header");
    TAVO_CHECK(q->question_end >= 13 && q->question_end + 4 <= size, "question inside message");
    TAVO_CHECK(q->question_end - 12 <= 256, "name wire form at most 255 bytes plus the zero");
    // Every byte became text: the name is valid UTF-8.
    for (std::size_t i = 0; i < q->name.size();) {
        TAVO_CHECK(base::utf8_next(q->name, i) != U'\uFFFD', "name is valid UTF-8");
    }

    const std::uint8_t rcode = data[size - 1] & 0x0F;
    check_reply(dns::dns_error_response(msg, q->question_start, q->question_end, rcode), msg, *q, 0,
                0);

    // Answer addresses taken from the input's tail, up to three of each family.
    const std::size_t n4 = size % 4;
    std::vector<base::Ipv4Addr> v4(n4);
    for (std::size_t i = 0; i < n4; ++i) {
        for (std::size_t j = 0; j < 4; ++j) v4[i].octets[j] = data[(i * 4 + j) % size];
    }
    check_reply(dns::dns_answer_response(msg, q->question_start, q->question_end, v4, 30), msg, *q,
                n4, 4);
    const std::size_t n6 = (size / 4) % 4;
    std::vector<base::Ipv6Addr> v6(n6);
    for (std::size_t i = 0; i < n6; ++i) {
        for (std::size_t j = 0; j < 16; ++j) v6[i].octets[j] = data[(i * 16 + j) % size];
    }
    check_reply(dns::dns_answer_response(msg, q->question_start, q->question_end, v6, 30), msg, *q,
                n6, 16);
    return 0;
}
