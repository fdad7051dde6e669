// SOCKS5 as the mixed listener reads it. Even first byte: the rest is what a client sends
// on the connection, read by the greeting and request reader exactly as it asks; a
// request that reads must be the very bytes its plain encoding gives, and every reply
// must be one the handler may send. Odd first byte: the rest is a UDP datagram from the
// client; one that parses must come back byte for byte (reserved bytes zero) from the
// reply encoder.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "base/bytes.hpp"
#include "sorvel/client/inbound/socks_wire.hpp"

namespace {

using namespace client::inbound;
using Bytes = std::vector<std::uint8_t>;
using Span = std::span<const std::uint8_t>;
using Outcome = Socks5RequestReader::Step::Outcome;

void require(bool ok) {
    if (!ok) std::abort();
}

// VER CMD RSV ATYP ADDR PORT.
Bytes encode_request(const SocksRequest& req) {
    Bytes out{socks::kVersion, req.command == SocksCommand::Connect ? socks::kCmdConnect : socks::kCmdUdpAssociate, 0};
    base::ByteWriter w(out);
    switch (req.target.kind()) {
        case base::TargetAddr::Kind::Ipv4:
            w.u8(socks::kAtypIpv4);
            w.bytes(req.target.as_ipv4().octets);
            break;
        case base::TargetAddr::Kind::Ipv6:
            w.u8(socks::kAtypIpv6);
            w.bytes(req.target.as_ipv6().octets);
            break;
        case base::TargetAddr::Kind::Domain:
            w.u8(socks::kAtypDomain);
            w.u8_prefixed([&] { w.bytes(req.target.as_domain()); });
            break;
    }
    w.u16be(req.port);
    return out;
}

struct Run {
    Outcome outcome = Outcome::More;
    std::optional<SocksRequest> request;
    std::size_t consumed = 0;
    std::size_t request_start = 0;  // where the bytes after the greeting's methods begin
};

Run run(Span in) {
    Socks5RequestReader reader;
    Run out;
    int step_no = 0;
    for (;;) {
        const std::size_t n = reader.wanted();
        if (in.size() - out.consumed < n) return out;
        auto step = reader.feed(in.subspan(out.consumed, n));
        out.consumed += n;
        if (++step_no == 2) out.request_start = out.consumed;
        const Bytes& reply = step.reply;
        const bool known_reply =
            reply.empty() || reply == Bytes{5, 0} || reply == Bytes{5, 0xff} ||
            (reply.size() == 10 && reply[0] == 5 && (reply[1] == 1 || reply[1] == 7 || reply[1] == 8) &&
             std::all_of(reply.begin() + 2, reply.end(), [](std::uint8_t b) { return b == 0 || b == 1; }));
        require(known_reply);
        // Only the accept lets the exchange go on; an ending step writes no accept.
        if (step.outcome == Outcome::More) require(reply.empty() || reply == Bytes{5, 0});
        if (reply == Bytes{5, 0}) require(step.outcome == Outcome::More);
        require(step.request.has_value() == (step.outcome == Outcome::Request));
        require(step.error.has_value() == (step.outcome == Outcome::Fail));
        if (step.error) (void)step.error->display(), (void)step.error->debug();
        out.outcome = step.outcome;
        if (step.outcome != Outcome::More) {
            out.request = std::move(step.request);
            return out;
        }
    }
}

void request(Span in) {
    const Run got = run(in);
    require(got.consumed <= 2 + 255 + 4 + 1 + 255 + 2);
    if (got.outcome != Outcome::Request) return;
    const Bytes plain = encode_request(*got.request);
    require(got.consumed - got.request_start == plain.size());
    require(std::equal(plain.begin(), plain.end(), in.begin() + static_cast<std::ptrdiff_t>(got.request_start)));

    Bytes again{5, 1, 0};
    again.insert(again.end(), plain.begin(), plain.end());
    const Run back = run(again);
    require(back.outcome == Outcome::Request && back.request == got.request && back.consumed == again.size());
}

void datagram(Span in) {
    auto d = parse_socks_udp_datagram(in);
    if (!d) {
        // Only a name that is not UTF-8 fails.
        require(in.size() > 5 && in[3] == socks::kAtypDomain && in.size() >= 5u + in[4]);
        require(check_utf8(in.subspan(5, in[4])).has_value());
        return;
    }
    if (!*d) return;
    require((*d)->payload.size() <= in.size());
    auto back = encode_socks_udp_reply((*d)->target, (*d)->port, (*d)->payload);
    require(back.has_value());
    require(back->size() == in.size() && std::equal(back->begin() + 3, back->end(), in.begin() + 3));
    require((*back)[0] == 0 && (*back)[1] == 0 && (*back)[2] == 0 && in[2] == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const Span in(data + 1, size - 1);
    if (data[0] & 1) {
        datagram(in);
    } else {
        request(in);
    }
    return 0;
}
