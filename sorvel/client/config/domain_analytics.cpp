/*
 * Decides from an environment variable whether domain analytics is on, and keeps the answer for
 * the life of the process.
 */
#include "sorvel/client/config/domain_analytics.hpp"

#include "base/debug.hpp"
#include "base/text.hpp"

namespace config {
namespace {

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const std::size_t at = i;
        // utf8_next signals a bad sequence with U+FFFD; a real U+FFFD is EF BF BD.
        if (base::utf8_next(s, i) == 0xfffd && s.substr(at, i - at) != "\xEF\xBF\xBD") return false;
    }
    return true;
}

}  // namespace

// Unset or malformed text means off, but other unlisted words mean on: "OFF" disables, while "no"
// and "00" enable.
bool domain_analytics_value(const std::optional<std::string>& value) {
    if (!value) return false;
    if (!is_valid_utf8(*value)) return false;
    if (base::ascii_iequals(*value, "false") || base::ascii_iequals(*value, "off")) return false;
    if (*value == "0") return false;
    return true;
}

bool DomainAnalyticsFlag::enabled() {
    // Concurrent first callers wait for one read; later changes to the variable go unnoticed.
    std::call_once(once_, [this] { value_ = domain_analytics_value(env_.get(kDomainAnalyticsVar)); });
    return value_;
}

bool domain_analytics_enabled() {
    static DomainAnalyticsFlag flag(base::process_env());
    return flag.enabled();
}

}  // namespace config
