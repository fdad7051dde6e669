// The DNS client's reply checks, on what upstream resolvers send. Bit 0 of the first byte
// picks A or AAAA. Bit 1 clear: the rest is a reply; the addresses read must be at most
// ANCOUNT, each lying in the reply, and bytes after the records must not change them.
// Bit 1 set: the rest is a name (and the addresses to answer with); a query built for it
// and a reply built to that query must match each other and give back exactly the
// addresses, whatever the case of the echoed name, and never match once the id or QR
// differs.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "dns/client.hpp"
#include "dns/wire.hpp"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;

void require(bool ok) {
    if (!ok) std::abort();
}

Span octets_of(const base::IpAddr& a) { return a.is_v4() ? Span(a.v4().octets) : Span(a.v6().octets); }

void any_reply(Span reply, std::uint16_t qtype) {
    // The checks only look; a question is a question whoever built it.
    (void)dns::is_reply_to(reply, reply);
    const auto header = dns::read_dns_header(reply);
    const auto got = dns::read_dns_answers(reply, qtype);
    if (!got) return;
    require(header.has_value());
    require(got->size() <= header->ancount);
    for (const auto& a : *got) {
        require(a.is_v4() == (qtype == dns::kTypeA));
        const Span o = octets_of(a);
        require(std::search(reply.begin(), reply.end(), o.begin(), o.end()) != reply.end());
    }
    Bytes longer(reply.begin(), reply.end());
    longer.insert(longer.end(), reply.begin(), reply.end());
    const auto again = dns::read_dns_answers(longer, qtype);
    require(again && *again == *got);
}

template <class Addr>
std::vector<Addr> addresses_from(Span in, std::size_t count) {
    std::vector<Addr> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        for (std::size_t j = 0; j < out[i].octets.size(); ++j)
            out[i].octets[j] = in.empty() ? 0 : in[(i * out[i].octets.size() + j) % in.size()];
    }
    return out;
}

void round_trip(Span in, std::uint16_t qtype) {
    if (in.size() < 3) return;
    const std::uint16_t id = static_cast<std::uint16_t>(in[0] << 8 | in[1]);
    const std::size_t count = 1 + in[2] % 4;
    const Span rest = in.subspan(3);
    const std::string_view name(reinterpret_cast<const char*>(rest.data()), rest.size());
    const auto query = dns::build_dns_query(id, name, qtype);
    if (!query) return;
    const auto q = dns::parse_dns_question(*query);
    require(q.has_value() && q->qtype == qtype && q->qclass == dns::kClassIn);

    Bytes reply;
    std::vector<base::IpAddr> want;
    if (qtype == dns::kTypeA) {
        const auto v4 = addresses_from<base::Ipv4Addr>(rest, count);
        reply = dns::dns_answer_response(*query, q->question_start, q->question_end, v4, 60);
        for (const auto& a : v4) want.emplace_back(a);
    } else {
        const auto v6 = addresses_from<base::Ipv6Addr>(rest, count);
        reply = dns::dns_answer_response(*query, q->question_start, q->question_end, v6, 60);
        for (const auto& a : v6) want.emplace_back(a);
    }
    require(dns::is_reply_to(reply, *query));
    const auto got = dns::read_dns_answers(reply, qtype);
    require(got && *got == want);
    const auto other = dns::read_dns_answers(reply, qtype == dns::kTypeA ? dns::kTypeAaaa : dns::kTypeA);
    require(other && other->empty());

    Bytes upper = reply;
    for (std::size_t i = q->question_start; i < q->question_end; ++i)
        upper[i] = static_cast<std::uint8_t>(std::toupper(upper[i]));
    require(dns::is_reply_to(upper, *query));

    Bytes wrong_id = reply;
    wrong_id[1] ^= 1;
    require(!dns::is_reply_to(wrong_id, *query));
    Bytes no_qr = reply;
    no_qr[2] &= 0x7f;
    require(!dns::is_reply_to(no_qr, *query));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint16_t qtype = (data[0] & 1) ? dns::kTypeAaaa : dns::kTypeA;
    const Span in(data + 1, size - 1);
    if (data[0] & 2) {
        round_trip(in, qtype);
    } else {
        any_reply(in, qtype);
    }
    return 0;
}
