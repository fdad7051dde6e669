// A stand-in for the system's route.exe, netsh.exe and powershell.exe. Tests copy it into
// a System32 folder under those names; every run appends its program name and argument
// vector to fake-tools.log beside it and answers from fake-tools.script there (see
// fake_tool_script.hpp), one run at a time under a lock on fake-tools.lock.

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fake_tool_script.hpp"

namespace {

std::string read_all(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_all(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    const auto dir = self.parent_path();
    tavo_test::ToolCall call{self.filename().string(), std::vector<std::string>(argv + 1, argv + argc)};

    std::optional<tavo_test::ToolAnswer> answer;
    {
        const int lock = ::open((dir / "fake-tools.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0 || ::flock(lock, LOCK_EX) != 0) return 97;
        auto script = tavo_test::FakeToolScript::parse(read_all(dir / "fake-tools.script"));
        if (!script) return 98;
        answer = script->take(call.program, call.args);
        std::ofstream(dir / "fake-tools.script", std::ios::binary | std::ios::trunc) << script->serialize();
        std::ofstream(dir / "fake-tools.log", std::ios::binary | std::ios::app) << tavo_test::serialize_call(call);
        ::close(lock);
    }
    if (!answer) return 0;
    if (answer->sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(answer->sleep_ms));
    write_all(2, std::string(answer->err_bytes, 'e'));
    write_all(1, answer->out);
    return answer->exit_code;
}
