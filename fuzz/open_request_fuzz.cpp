// libFuzzer target: the reference upstream's open-request decoder on arbitrary SYN payloads.
// Whatever it accepts must describe the input exactly.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tests/support/ref_upstream/wire.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ref_upstream;
    const std::span<const std::uint8_t> in(data, size);
    auto r = decode_open_request(in);
    if (!r) {
        (void)r.error().display();
        return 0;
    }
    // Re-count the bytes the request occupies: header, target, port, flags, initial data.
    std::size_t target_len = 0;
    if (std::holds_alternative<Ipv4Target>(r->target)) target_len = 5;
    else if (std::holds_alternative<Ipv6Target>(r->target)) target_len = 17;
    else target_len = 2 + std::get<DomainTarget>(r->target).name.size();
    const std::size_t used = 2 + target_len + 2 + 1 + r->initial_data.size();
    if (used != size) std::abort();
    if ((r->flags & 0xFC) != 0 || r->initial_data.size() > kMaxInitialData) std::abort();
    if (!(r->flags & 0x01) && !r->initial_data.empty()) std::abort();
    return 0;
}
