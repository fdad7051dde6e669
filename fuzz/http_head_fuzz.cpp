// The HTTP proxy's readers on arbitrary client bytes. The first input byte sets the size
// of the pieces the bytes arrive in; the rest is what the client sends.
//  - The head reader takes the pieces; a complete head is parsed, and a forwarded head
//    must never keep a Proxy-Authorization line.
//  - parse_authority takes the bytes as a text; a port other than the default needs a ':',
//    and is never 0.
//  - The forwarding reader must pass on exactly the same bytes, and end in the same state,
//    whether the bytes come at once or in pieces; then the same bytes as the server's
//    answer, at once or in pieces, must decide a waiting Upgrade the same way.
#include <cstdlib>
#include <string_view>

#include "base/target_addr.hpp"
#include "base/text.hpp"
#include "sorvel/client/http/forward.hpp"
#include "sorvel/client/http/head.hpp"

namespace http = client::http;

namespace {

using http::Bytes;

void check(bool ok) {
    if (!ok) std::abort();
}

bool keeps_proxy_authorization(const Bytes& head) {
    const std::string_view s(reinterpret_cast<const char*>(head.data()), head.size());
    for (std::size_t at = 0; (at = s.find('\n', at)) != std::string_view::npos; ++at) {
        if (base::starts_with_ascii_icase(s.substr(at + 1), "proxy-authorization:")) return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = 1 + data[0] % 64;
    const std::span<const std::uint8_t> in(data + 1, size - 1);

    http::HeadBuffer head;
    for (std::size_t i = 0; i < in.size(); i += piece) {
        const auto state = head.append(in.subspan(i, std::min(piece, in.size() - i)));
        if (state == http::HeadBuffer::State::TooLarge) break;
        if (state == http::HeadBuffer::State::Complete) {
            check(head.head().size() <= http::kHeadLimit && head.head().ends_with("\r\n\r\n"));
            if (auto req = http::parse_proxy_request(head.head(), head.leftover())) {
                if (req->kind == http::ProxyRequest::Kind::Forward) check(!keeps_proxy_authorization(req->data));
            }
            break;
        }
    }

    const std::string_view text(reinterpret_cast<const char*>(in.data()), in.size());
    for (std::uint16_t default_port : {std::uint16_t{80}, std::uint16_t{443}}) {
        if (auto a = http::parse_authority(text, default_port)) {
            check(a->port == default_port || text.find(':') != std::string_view::npos);
            check(a->port != 0);
        }
    }

    const auto target = base::TargetAddr::domain("site.example");
    const http::BodyFraming first{http::BodyFraming::Kind::None, 0, (data[0] & 0x80) != 0, false};
    http::ForwardReader whole(target, 80, first, "site.example");
    http::ForwardReader pieces(target, 80, first, "site.example");
    Bytes out_whole;
    Bytes out_pieces;
    whole.feed(in, out_whole);
    for (std::size_t i = 0; i < in.size(); i += piece) pieces.feed(in.subspan(i, std::min(piece, in.size() - i)), out_pieces);
    check(out_whole == out_pieces);
    check(whole.state() == pieces.state());

    whole.feed_response(in);
    for (std::size_t i = 0; i < in.size(); i += piece) pieces.feed_response(in.subspan(i, std::min(piece, in.size() - i)));
    check(whole.awaiting_upgrade() == pieces.awaiting_upgrade());
    whole.resume(out_whole);
    pieces.resume(out_pieces);
    check(out_whole == out_pieces);
    check(whole.state() == pieces.state());
    return 0;
}
