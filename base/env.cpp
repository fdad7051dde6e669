/*
 * Reads variables with getenv through one shared object, built on the first process_env call.
 */
#include "base/env.hpp"

#include <cstdlib>

namespace base {
namespace {

class ProcessEnv final : public Env {
public:
    std::optional<std::string> get(std::string_view name) const override {
        // getenv needs a terminating NUL, which a string_view does not promise.
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    }
};

}  // namespace

const Env& process_env() {
    static const ProcessEnv env;
    return env;
}

}  // namespace base
