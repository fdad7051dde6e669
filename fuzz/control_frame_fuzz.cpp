// decode_control_frame on arbitrary bytes; whatever decodes must encode back to the same
// bytes, except the short Caps form, which encodes with its hop count.
#include <cstdlib>

#include "kvxtp/kvxtp.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> in(data, size);
    auto f = kvxtp::decode_control_frame(in);
    if (!f) {
        (void)f.error().display();
        return 0;
    }
    (void)f->debug();
    auto again = kvxtp::encode_control_frame(*f);
    if (!again) std::abort();
    if (size == 15 && data[0] == kvxtp::ControlFrame::kOpCaps) {
        if (again->size() != 16 || !std::equal(in.begin(), in.end(), again->begin()) ||
            again->back() != kvxtp::kDefaultHopCount) {
            std::abort();
        }
        return 0;
    }
    if (!std::equal(again->begin(), again->end(), in.begin(), in.end())) std::abort();
    return 0;
}
