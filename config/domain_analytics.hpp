#pragma once
// KORVANE_DOMAIN_ANALYTICS: a process-wide switch for one diagnostic line per captured
// TCP connection to a named destination. Read from the environment once, at the first
// query, and fixed from then on.

#include <mutex>
#include <optional>
#include <string_view>

#include "base/env.hpp"

namespace config {

inline constexpr std::string_view kDomainAnalyticsVar = "KORVANE_DOMAIN_ANALYTICS";

// The flag's value for a variable's value (nothing: unset). Off when unset, not valid
// UTF-8, exactly "0", or "false"/"off" in any ASCII case; on otherwise, the empty value
// included. No trimming.
bool domain_analytics_value(const std::optional<std::string>& value);

// A flag computed from `env` on the first call to enabled() and fixed afterwards; callers
// racing the first call wait for it and then read the stored value.
class DomainAnalyticsFlag {
public:
    explicit DomainAnalyticsFlag(const base::Env& env) : env_(env) {}
    bool enabled();

private:
    const base::Env& env_;
    std::once_flag once_;
    bool value_ = false;
};

// The process's flag over the real environment.
bool domain_analytics_enabled();

}  // namespace config
