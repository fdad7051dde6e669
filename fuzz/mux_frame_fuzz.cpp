// decode_mux_frame on arbitrary bytes; whatever decodes must encode back to the same bytes.
#include <cstdlib>

#include "sorvel/transport/frame.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    auto f = sorvel::transport::decode_mux_frame(in);
    if (!f) {
        (void)f.error().display();
        return 0;
    }
    auto again = sorvel::transport::encode_mux_frame(*f);
    if (!again || !std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
    return 0;
}
