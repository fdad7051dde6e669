// The reader of the replies that resolvers send to the direct DNS lookup. Bit 0 of the
// first byte clear: the rest is a reply, read under its own id. A failure is InvalidData
// with one of the reader's texts; another id never reads; what reads holds at most ANCOUNT
// addresses, each lying in the reply, is not changed by bytes after it, and no part of the
// reply cut short reads as anything else. Bit 0 set: the rest is an id, a count, a choice
// of records and a name; a reply built here to the query for that name must match the
// query (for a name of at most 255 bytes) and read back to exactly its addresses, and
// never once the id or QR differs or any of it is cut off.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dns/client.hpp"
#include "tun-win/direct_egress.hpp"

namespace {

using base::Ipv4Addr;
using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;
using Result = std::expected<std::vector<Ipv4Addr>, base::IoError>;

void require(bool ok) {
    if (!ok) std::abort();
}

constexpr std::array<std::string_view, 9> kTexts = {
    "short DNS response",  "mismatched DNS response", "truncated DNS name",
    "truncated DNS pointer", "invalid DNS label",     "truncated DNS question",
    "DNS overflow",        "truncated DNS answer",    "truncated DNS rdata",
};

void require_reader_failure(const Result& r) {
    require(!r.has_value());
    require(r.error().kind() == base::IoErrorKind::InvalidData);
    require(std::ranges::find(kTexts, r.error().display()) != kTexts.end());
}

std::uint16_t be16(Span d, std::size_t at) { return static_cast<std::uint16_t>(d[at] << 8 | d[at + 1]); }

// The cut lengths to try: all of them for a small reply, a spread of them otherwise.
std::vector<std::size_t> cuts(std::size_t size) {
    std::vector<std::size_t> out;
    if (size <= 128) {
        for (std::size_t n = 0; n < size; ++n) out.push_back(n);
    } else {
        for (std::size_t k = 0; k < 32; ++k) out.push_back(k * 7919 % size);
        out.push_back(size - 1);
    }
    return out;
}

void any_reply(Span reply) {
    const std::uint16_t id = reply.size() >= 2 ? be16(reply, 0) : 0;
    const Result got = tun_win::parse_direct_dns_reply(reply, id);
    if (reply.size() < 12) {
        require_reader_failure(got);
        require(got.error().display() == "short DNS response");
        return;
    }
    const Result other = tun_win::parse_direct_dns_reply(reply, static_cast<std::uint16_t>(id ^ 0x8001));
    require_reader_failure(other);
    require(other.error().display() == "mismatched DNS response");

    // A cut reply reads the same bytes as the whole up to its end: it fails, or it
    // stopped before the cut and so reads as the whole does.
    for (const std::size_t n : cuts(reply.size())) {
        const Result part = tun_win::parse_direct_dns_reply(reply.first(n), id);
        if (part) {
            require(got.has_value() && *part == *got);
        } else {
            require_reader_failure(part);
        }
    }
    if (!got) {
        require_reader_failure(got);
        return;
    }
    require(got->size() <= be16(reply, 6));
    for (const Ipv4Addr& a : *got)
        require(std::search(reply.begin() + 12, reply.end(), a.octets.begin(), a.octets.end()) != reply.end());
    Bytes longer(reply.begin(), reply.end());
    longer.insert(longer.end(), reply.begin(), reply.end());
    const Result again = tun_win::parse_direct_dns_reply(longer, id);
    require(again && *again == *got);
}

void put16(Bytes& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

// One record: owner (a pointer to the question's name, or the name written out), type,
// class, TTL 60, then the data.
void put_record(Bytes& out, Span owner, std::uint16_t type, std::uint16_t klass, Span data) {
    out.insert(out.end(), owner.begin(), owner.end());
    put16(out, type);
    put16(out, klass);
    put16(out, 0);
    put16(out, 60);
    put16(out, static_cast<std::uint16_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

void round_trip(Span in) {
    if (in.size() < 4) return;
    const std::uint16_t id = be16(in, 0);
    const std::size_t count = in[2] % 5;
    const std::uint8_t choice = in[3];
    const Span rest = in.subspan(4);
    const std::string_view name(reinterpret_cast<const char*>(rest.data()), rest.size());
    const auto query = tun_win::build_direct_dns_query(name, id);
    if (!query) {
        require(query.error().display() == "invalid DNS label");
        return;
    }
    // The question ends four bytes (type, class) after the name's root label.
    const Span qname = Span(*query).subspan(12, query->size() - 12 - 4);
    const std::array<std::uint8_t, 2> pointer = {0xC0, 12};

    Bytes reply = *query;
    reply[2] |= 0x80;
    reply[3] = 0x80;
    std::vector<Ipv4Addr> want;
    std::uint16_t records = 0;
    for (std::size_t i = 0; i < count; ++i) {
        Ipv4Addr a;
        for (std::size_t j = 0; j < 4; ++j) a.octets[j] = rest.empty() ? 0 : rest[(4 * i + j) % rest.size()];
        const bool spelled = (choice >> i & 1) != 0;
        // Records that are not A records of class IN with 4 bytes are passed over.
        switch ((choice >> (i + 1)) % 4) {
            case 0: break;
            case 1: put_record(reply, pointer, 5, 1, pointer); ++records; break;          // CNAME
            case 2: put_record(reply, pointer, 28, 1, Bytes(16, a.octets[0])); ++records; break;  // AAAA
            default: put_record(reply, pointer, 1, 3, a.octets); ++records; break;       // class CH
        }
        put_record(reply, spelled ? qname : Span(pointer), 1, 1, a.octets);
        ++records;
        want.push_back(a);
    }
    reply[6] = static_cast<std::uint8_t>(records >> 8);
    reply[7] = static_cast<std::uint8_t>(records);

    // The DNS client's own check agrees, for names it takes at all: it refuses names past
    // 255 bytes, which the direct lookup writes as they come.
    if (qname.size() <= 255) require(dns::is_reply_to(reply, *query));
    const Result got = tun_win::parse_direct_dns_reply(reply, id);
    require(got && *got == want);

    Bytes wrong_id = reply;
    wrong_id[1] ^= 1;
    Bytes no_qr = reply;
    no_qr[2] &= 0x7f;
    for (const Bytes* bad : {&wrong_id, &no_qr}) {
        const Result r = tun_win::parse_direct_dns_reply(*bad, id);
        require_reader_failure(r);
        require(r.error().display() == "mismatched DNS response");
    }
    // Every record reaches the end of the reply: nothing shorter reads.
    for (const std::size_t n : cuts(reply.size())) require_reader_failure(tun_win::parse_direct_dns_reply(Span(reply).first(n), id));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Span in(data + 1, size - 1);
    if (data[0] & 1) {
        round_trip(in);
    } else {
        any_reply(in);
    }
    return 0;
}
