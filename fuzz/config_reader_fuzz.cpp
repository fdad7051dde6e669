// parse_client_config then lower_client_config on arbitrary text, as the check command
// runs them on a configuration file. Every error must render; a lowered record must name
// a default upstream that it holds.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config/parse.hpp"
#include "config/resolved.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = config::parse_client_config(text);
    if (!parsed) {
        (void)parsed.error().display();
        (void)parsed.error().debug();
        return 0;
    }
    auto lowered = config::lower_client_config(std::move(*parsed), [](std::string_view) {});
    if (!lowered) {
        (void)lowered.error().debug();
        return 0;
    }
    const auto& ups = lowered->upstreams;
    if (std::none_of(ups.begin(), ups.end(), [&](const auto& u) { return u.id == lowered->default_upstream; }))
        std::abort();
    return 0;
}
