#pragma once
// Fake system tools for tests: a scripted in-process runner for unit tests, and a
// System32 folder of fake-tool programs for tests of the real runner.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "platform/system_tools.hpp"
#include "tests/support/fake_tool_script.hpp"
#include "tests/support/temp_dir.hpp"

namespace tavo_test {

// Answers from a script without starting anything and records every call. Safe to use
// from several threads at once.
class ScriptedToolRunner final : public platform::ToolRunner {
public:
    explicit ScriptedToolRunner(std::vector<ToolAnswer> answers = {}) : script_(std::move(answers)) {}

    std::expected<platform::ToolResult, base::IoError> run(std::string_view program,
                                                           std::span<const std::string> args,
                                                           base::Nanos limit) const override;

    // Replaces the script (use counts start again); the calls so far stay.
    void set_script(std::vector<ToolAnswer> answers);
    // Runs before each call is answered, outside the runner's lock, on the caller's thread;
    // tests hold a call back with it.
    void set_on_call(std::function<void(const ToolCall&)> hook);

    std::vector<ToolCall> calls() const;
    // The calls joined into command lines ("route.exe PRINT -4").
    std::vector<std::string> lines() const;
    void clear_calls();

private:
    mutable std::mutex mu_;
    mutable FakeToolScript script_;
    mutable std::vector<ToolCall> calls_;
    std::function<void(const ToolCall&)> on_call_;
};

// Holds every call of `runner` whose command line starts with `prefix` back until opened
// (at the latest when the gate goes): a route install that hangs in the tool. The hook
// shares its state, so a call still inside it outlives the gate safely.
class ToolGate {
public:
    ToolGate(ScriptedToolRunner& runner, std::string prefix);
    ToolGate(const ToolGate&) = delete;
    ToolGate& operator=(const ToolGate&) = delete;
    ~ToolGate();
    void open();

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        bool open = false;
    };
    ScriptedToolRunner& runner_;
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// <dir>/System32 holding the fake-tool program as route.exe, netsh.exe and
// powershell.exe, and an environment whose SystemRoot names <dir>.
class FakeSystemRoot {
public:
    explicit FakeSystemRoot(const TempDir& dir);

    const base::FakeEnv& env() const { return env_; }
    std::string system32() const { return system32_; }
    // Writes the script the tools answer from (use counts start again).
    void set_script(std::vector<ToolAnswer> answers) const;
    // Every call so far, in the order the tools ran.
    std::vector<ToolCall> calls() const;

private:
    std::string system32_;
    base::FakeEnv env_;
};

}  // namespace tavo_test
