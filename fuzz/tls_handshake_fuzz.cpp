// The handshake's readers of what the server sends. The first input byte picks the reader:
//   0: a plaintext record (header and body) read as the ServerHello or HelloRetryRequest;
//      a hello that parses must parse the same once written out afresh from its fields,
//      and a ServerHello's session id must take the client's id in place.
//   1: a Certificate body; a chain that parses must read back from its plain encoding.
//   2: opened records of the encrypted flight, each a u16 length and the inner plaintext;
//      once Finished is read, the transcript must be whole messages, the CertificateVerify
//      must follow a Certificate, and the same messages in other records must give the
//      same result.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "sorvel/vyre_tls/handshake.hpp"
#include "sorvel/vyre_tls/handshake_parse.hpp"

namespace {

using namespace sorvel::vyre_tls;
using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;

void require(bool ok) {
    if (!ok) std::abort();
}

bool inside(Span part, Span whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// A hello body from its fields: version, random, session id, suite, compression, then
// supported_versions, key_share and (retry) the cookie.
Bytes write_hello(const HelloFields& f, Span random, bool retry) {
    Bytes out;
    base::ByteWriter w(out);
    w.u16be(0x0303);
    w.bytes(random);
    w.u8_prefixed([&] { w.bytes(f.session_id); });
    w.u16be(f.suite);
    w.u8(0);
    w.u16be_prefixed([&] {
        w.u16be(43);
        w.u16be_prefixed([&] { w.u16be(0x0304); });
        w.u16be(51);
        w.u16be_prefixed([&] {
            w.u16be(0x001d);
            if (retry) {
                w.u16be(0);
            } else {
                w.u16be_prefixed([&] { w.bytes(f.server_key); });
            }
        });
        if (retry && f.cookie) {
            w.u16be(44);
            w.u16be_prefixed([&] { w.bytes(*f.cookie); });
        }
    });
    return out;
}

bool same_fields(const HelloFields& a, const HelloFields& b) {
    return std::equal(a.session_id.begin(), a.session_id.end(), b.session_id.begin(), b.session_id.end()) &&
           a.suite == b.suite && a.tls13 == b.tls13 && a.has_key_share == b.has_key_share &&
           a.server_key == b.server_key && a.cookie == b.cookie;
}

void server_hello_record(Span in) {
    if (in.size() < kRecordHeaderLen) return;
    HandshakeRecord rec;
    std::copy_n(in.begin(), kRecordHeaderLen, rec.header.begin());
    const auto len = handshake_record_body_len(rec.header);
    const std::size_t announced = (std::size_t{in[3]} << 8) | in[4];
    require(len.has_value() == (announced <= kMaxRecordBody));
    if (!len) {
        require(len.error().kind() == base::IoErrorKind::InvalidData);
        return;
    }
    require(*len == announced);
    const Span rest = in.subspan(kRecordHeaderLen);
    rec.body.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(std::min(*len, rest.size())));
    if (is_skipped_handshake_record(rec)) require(rec.content_type() == kContentChangeCipherSpec);

    auto msg = server_hello_message(rec);
    if (!msg) return;
    require(msg->size() >= 4 + 34 && msg->size() <= rec.body.size());
    require(std::equal(msg->begin(), msg->end(), rec.body.begin()));
    require(((*msg)[1] << 16 | (*msg)[2] << 8 | (*msg)[3]) + 4u == msg->size());

    const Span body = Span(*msg).subspan(4);
    const bool retry = is_hello_retry_request(body);
    auto fields = parse_hello(body, retry);
    if (!fields) {
        (void)fields.error().display();
        return;
    }
    require(inside(fields->session_id, body));
    require(fields->suite >= 0x1301 && fields->suite <= 0x1303 && fields->tls13 && fields->has_key_share);
    require(retry || !fields->cookie);

    const Bytes again = write_hello(*fields, body.subspan(2, 32), retry);
    require(is_hello_retry_request(again) == retry);
    auto reread = parse_hello(again, retry);
    require(reread && same_fields(*fields, *reread));

    if (!retry) {
        std::array<std::uint8_t, 32> client_id;
        for (std::size_t i = 0; i < client_id.size(); ++i) client_id[i] = static_cast<std::uint8_t>(i * 7 + 1);
        Bytes normalized = *msg;
        const bool done = normalize_server_hello_session_id(normalized, client_id);
        require(done == (fields->session_id.size() == 32));
        if (done) {
            auto after = parse_hello(Span(normalized).subspan(4), false);
            require(after && std::equal(after->session_id.begin(), after->session_id.end(), client_id.begin(),
                                        client_id.end()));
            require(after->suite == fields->suite && after->server_key == fields->server_key);
        } else {
            require(normalized == *msg);
        }
    }
}

void certificate(Span body) {
    auto chain = parse_certificate(body);
    if (!chain) {
        (void)chain.error().display();
        return;
    }
    require(!chain->empty());
    std::size_t total = 0;
    for (const auto& c : *chain) total += 3 + c.size() + 2;
    require(total + 4 <= body.size());

    Bytes plain;
    base::ByteWriter w(plain);
    w.u8(0);
    w.u24be_prefixed([&] {
        for (const auto& c : *chain) {
            w.u24be_prefixed([&] { w.bytes(c); });
            w.u16be(0);
        }
    });
    auto again = parse_certificate(plain);
    require(again && *again == *chain);
}

struct FlightResult {
    std::vector<Bytes> messages;  // the transcript cut into whole messages
    Bytes transcript;
    std::optional<std::vector<DerCertificate>> chain;
    std::optional<ServerFlightReader::CertVerify> cert_verify;
    bool misplaced = false;
    Bytes verify_data;
    std::size_t finished_at = 0;
    friend bool operator==(const FlightResult& a, const FlightResult& b) {
        return a.transcript == b.transcript && a.chain == b.chain && a.misplaced == b.misplaced &&
               a.verify_data == b.verify_data && a.finished_at == b.finished_at &&
               a.cert_verify.has_value() == b.cert_verify.has_value() &&
               (!a.cert_verify || (a.cert_verify->scheme == b.cert_verify->scheme &&
                                   a.cert_verify->signature == b.cert_verify->signature &&
                                   a.cert_verify->transcript_len == b.cert_verify->transcript_len));
    }
};

// Feeds the records; the result once Finished is read, else nothing.
std::optional<FlightResult> run_flight(const std::vector<Bytes>& records) {
    ServerFlightReader reader(true);
    FlightResult out;
    for (const auto& plaintext : records) {
        const std::size_t before = out.transcript.size();
        auto done = reader.read_record(plaintext, out.transcript);
        if (!done) {
            (void)done.error().display();
            return std::nullopt;
        }
        // What entered the transcript is the start of the record.
        const std::size_t added = out.transcript.size() - before;
        require(added <= plaintext.size() &&
                std::equal(out.transcript.begin() + static_cast<std::ptrdiff_t>(before), out.transcript.end(),
                           plaintext.begin()));
        if (*done) break;
    }
    out.chain = reader.chain();
    out.cert_verify = reader.cert_verify();
    out.misplaced = reader.cert_verify_misplaced();
    out.verify_data = reader.server_verify_data();
    out.finished_at = reader.finished_transcript_len();

    // The transcript is whole messages; the flight ended at a Finished.
    std::size_t at = 0;
    std::vector<std::size_t> starts;
    while (at < out.transcript.size()) {
        require(out.transcript.size() - at >= 4);
        const std::size_t len = (std::size_t{out.transcript[at + 1]} << 16) |
                                (std::size_t{out.transcript[at + 2]} << 8) | out.transcript[at + 3];
        require(out.transcript.size() - at - 4 >= len);
        starts.push_back(at);
        out.messages.emplace_back(out.transcript.begin() + static_cast<std::ptrdiff_t>(at),
                                  out.transcript.begin() + static_cast<std::ptrdiff_t>(at + 4 + len));
        at += 4 + len;
    }
    if (out.messages.empty() || out.messages.back()[0] != kMsgFinished) return std::nullopt;
    require(out.finished_at == starts.back());
    require(std::equal(out.verify_data.begin(), out.verify_data.end(), out.messages.back().begin() + 4,
                       out.messages.back().end()));
    if (out.cert_verify) {
        const auto it = std::find(starts.begin(), starts.end(), out.cert_verify->transcript_len);
        require(it != starts.end() && it != starts.begin());
        const std::size_t i = static_cast<std::size_t>(it - starts.begin());
        require(out.messages[i - 1][0] == kMsgCertificate && out.messages[i][0] == kMsgCertificateVerify);
    }
    return out;
}

void flight(Span in) {
    std::vector<Bytes> records;
    base::ByteReader r(in);
    while (!r.empty()) {
        const std::size_t len = r.u16be();
        const Span p = r.take(std::min<std::size_t>(len, r.remaining()));
        if (r.failed()) break;
        records.emplace_back(p.begin(), p.end());
    }
    const auto whole = run_flight(records);
    if (!whole) return;

    // One message per record, with the type byte and some padding, then all in one record.
    std::vector<Bytes> each;
    Bytes one;
    for (std::size_t i = 0; i < whole->messages.size(); ++i) {
        Bytes rec = whole->messages[i];
        rec.push_back(kContentHandshake);
        rec.resize(rec.size() + i % 3, 0);
        each.push_back(std::move(rec));
        one.insert(one.end(), whole->messages[i].begin(), whole->messages[i].end());
    }
    one.push_back(kContentHandshake);
    const auto split = run_flight(each);
    const auto joined = run_flight({one});
    require(split && *split == *whole);
    require(joined && *joined == *whole);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Span in(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: server_hello_record(in); break;
        case 1: certificate(in); break;
        default: flight(in); break;
    }
    return 0;
}
