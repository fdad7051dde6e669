/*
 * Fakes the system tools in two ways from the same kind of script: a runner that answers inside
 * the test process, and a folder of copied programs that answer from files. The runner records the
 * call and picks its answer under one mutex, then runs the hook and any wait with the mutex
 * released. ToolGate is built on that hook and blocks matching calls in it. The folder variant
 * shares only files with its tools: the script is written there and the call log is read back.
 */
#include "tests/support/fake_tools.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

namespace tavo_test {

using base::IoError;
using base::IoErrorKind;

std::expected<platform::ToolResult, IoError> ScriptedToolRunner::run(std::string_view program,
                                                                     std::span<const std::string> args,
                                                                     base::Nanos limit) const {
    ToolCall call{std::string(program), std::vector<std::string>(args.begin(), args.end())};
    std::function<void(const ToolCall&)> hook;
    std::optional<ToolAnswer> answer;
    {
        std::lock_guard lk(mu_);
        calls_.push_back(call);
        // Copied so it can run after the unlock: a hook that blocks under mu_ would also stall
        // calls() and other runs. A held call is already recorded and has its answer, so a later
        // set_script() does not change it.
        hook = on_call_;
        answer = script_.take(call.program, call.args);
    }
    if (hook) hook(call);
    if (!answer) return platform::ToolResult{};
    if (answer->fail_start) return std::unexpected(IoError::custom(IoErrorKind::NotFound, "program not found"));
    const auto sleep = std::chrono::milliseconds(answer->sleep_ms);
    // A sleep equal to the limit still succeeds. With sleep_ms 500 and a limit of 200 ms, the
    // caller waits 200 ms and gets TimedOut.
    if (sleep > limit) {
        std::this_thread::sleep_for(limit);
        return std::unexpected(IoError::custom(IoErrorKind::TimedOut, platform::tool_timeout_message(program, limit)));
    }
    std::this_thread::sleep_for(sleep);
    return platform::ToolResult{answer->exit_code, answer->out, std::string(answer->err_bytes, 'e')};
}

void ScriptedToolRunner::set_script(std::vector<ToolAnswer> answers) {
    std::lock_guard lk(mu_);
    script_ = FakeToolScript(std::move(answers));
}

void ScriptedToolRunner::set_on_call(std::function<void(const ToolCall&)> hook) {
    std::lock_guard lk(mu_);
    on_call_ = std::move(hook);
}

ToolGate::ToolGate(ScriptedToolRunner& runner, std::string prefix) : runner_(runner) {
    // The runner has one hook, so this replaces the one set before. The prefix is compared with
    // the joined text, not word by word: "route.exe add" also holds "route.exe address".
    runner.set_on_call([state = state_, prefix = std::move(prefix)](const ToolCall& call) {
        if (!call.joined().starts_with(prefix)) return;
        std::unique_lock lk(state->mu);
        // `open` is never set back, so calls that arrive after open() pass without waiting.
        state->cv.wait(lk, [&] { return state->open; });
    });
}

// Opening first frees the calls already waiting; removing the hook alone would leave them blocked.
// The runner must outlive the gate.
ToolGate::~ToolGate() {
    open();
    runner_.set_on_call({});
}

void ToolGate::open() {
    std::lock_guard lk(state_->mu);
    state_->open = true;
    state_->cv.notify_all();
}

std::vector<ToolCall> ScriptedToolRunner::calls() const {
    std::lock_guard lk(mu_);
    return calls_;
}

std::vector<std::string> ScriptedToolRunner::lines() const {
    std::vector<std::string> out;
    // calls() returns a copy made under the lock, so the joining runs without it.
    for (const auto& c : calls()) out.push_back(c.joined());
    return out;
}

void ScriptedToolRunner::clear_calls() {
    std::lock_guard lk(mu_);
    calls_.clear();
}

FakeSystemRoot::FakeSystemRoot(const TempDir& dir) : system32_(dir.file("System32")) {
    std::filesystem::create_directories(system32_);
    for (const char* name : {"route.exe", "netsh.exe", "powershell.exe"}) {
        const auto target = std::filesystem::path(system32_) / name;
        std::filesystem::copy_file(TAVO_FAKE_TOOL_PATH, target, std::filesystem::copy_options::overwrite_existing);
    }
    // Needs the folder made above. The empty script replaces one left in the same directory, so
    // tools give the default answer until a test sets its own.
    set_script({});
    env_.set("SystemRoot", dir.path());
}

void FakeSystemRoot::set_script(std::vector<ToolAnswer> answers) const {
    const std::filesystem::path dir(system32_);
    // Under the tools' own lock: a tool running meanwhile reads the script and writes back
    // what it leaves of it, which would replace this one (or read it half written).
    const int lock = ::open((dir / "fake-tools.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock >= 0) (void)::flock(lock, LOCK_EX);
    std::ofstream(dir / "fake-tools.script", std::ios::binary | std::ios::trunc)
        << FakeToolScript(std::move(answers)).serialize();
    if (lock >= 0) ::close(lock);
}

// A log that does not exist yet reads as no calls. set_script() leaves the log alone, so calls
// from before a script change are still in it.
std::vector<ToolCall> FakeSystemRoot::calls() const {
    std::ifstream in(std::filesystem::path(system32_) / "fake-tools.log", std::ios::binary);
    return parse_calls(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
}

}  // namespace tavo_test
