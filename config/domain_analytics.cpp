/*
 * Turns the variable's text into a yes or no and keeps the answer under a once-flag, so that later
 * calls skip the environment; the process-wide flag is built when it is first asked for.
 */
#include "config/domain_analytics.hpp"

#include "base/debug.hpp"
#include "base/text.hpp"
#include "base/utf8.hpp"

namespace config {

bool domain_analytics_value(const std::optional<std::string>& value) {
    if (!value) return false;
    if (!base::is_valid_utf8(*value)) return false;
    if (base::ascii_iequals(*value, "false") || base::ascii_iequals(*value, "off")) return false;
    if (*value == "0") return false;
    return true;
}

bool DomainAnalyticsFlag::enabled() {
    std::call_once(once_, [this] { value_ = domain_analytics_value(env_.get(kDomainAnalyticsVar)); });
    return value_;
}

bool domain_analytics_enabled() {
    static DomainAnalyticsFlag flag(base::process_env());
    return flag.enabled();
}

}  // namespace config
