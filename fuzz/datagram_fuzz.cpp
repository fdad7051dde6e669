// decode_datagram on arbitrary bytes; whatever decodes must encode back to the same bytes.
#include <cstdlib>

#include "kvxtp/kvxtp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    auto d = kvxtp::decode_datagram(in);
    if (!d) {
        (void)d.error().display();
        return 0;
    }
    (void)d->target.debug();
    auto again = kvxtp::encode_datagram(*d);
    if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
    return 0;
}
