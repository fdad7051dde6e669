#pragma once
// Environment reads through one seam: production reads the process environment,
// tests hand components a FakeEnv instead of calling setenv while threads run.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace base {

class Env {
public:
    virtual ~Env() = default;
    // The variable's value, or nothing when it is unset.
    virtual std::optional<std::string> get(std::string_view name) const = 0;
};

const Env& process_env();

class FakeEnv final : public Env {
public:
    std::optional<std::string> get(std::string_view name) const override {
        std::lock_guard lock(mutex_);
        auto it = vars_.find(std::string(name));
        if (it == vars_.end()) return std::nullopt;
        return it->second;
    }
    void set(std::string name, std::string value) {
        std::lock_guard lock(mutex_);
        vars_[std::move(name)] = std::move(value);
    }
    void unset(const std::string& name) {
        std::lock_guard lock(mutex_);
        vars_.erase(name);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> vars_;
};

}  // namespace base
