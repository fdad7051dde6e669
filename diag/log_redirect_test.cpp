// The process-wide writer with standard error redirected to a file, as a service
// supervisor or a shell redirection starts the program: each line must be in the file
// while the process still runs, and stay there when the process is killed.
//
// The test starts this same test binary again as a child that writes one line and then
// waits to be killed; the parent reads the file meanwhile.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include <gtest/gtest.h>

#include "diag/log.hpp"

namespace diag {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kChildVar = "TAVO_DIAG_REDIRECT_CHILD";
constexpr const char* kChildFilter = "--gtest_filter=DiagRedirectChild.*";
const std::string kLine = "warn: redirected standard error gets this line at once";

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

#ifdef _WIN32

fs::path own_path() {
    std::wstring path(32768, L'\0');
    path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

// This binary in child mode, its standard error the file at `err`, its standard output
// and input the null device.
class Child {
public:
    explicit Child(const fs::path& err) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        // Shared both ways, so the test reads the file while the child has it open.
        file_ = ::CreateFileW(err.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
        null_ = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
        if (file_ == INVALID_HANDLE_VALUE || null_ == INVALID_HANDLE_VALUE) return;
        ::SetEnvironmentVariableA(kChildVar, "1");
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = null_;
        si.hStdOutput = null_;
        si.hStdError = file_;
        const fs::path exe = own_path();
        std::wstring line = L"\"" + exe.wstring() + L"\" --gtest_filter=DiagRedirectChild.*";
        PROCESS_INFORMATION pi{};
        if (::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr,
                             &si, &pi)) {
            ::CloseHandle(pi.hThread);
            process_ = pi.hProcess;
        }
        ::SetEnvironmentVariableA(kChildVar, nullptr);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        kill();
        if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
        if (null_ != INVALID_HANDLE_VALUE) ::CloseHandle(null_);
    }
    bool started() const { return process_ != nullptr; }
    bool running() const { return process_ != nullptr && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
    void kill() {
        if (process_ == nullptr) return;
        ::TerminateProcess(process_, 9);
        ::WaitForSingleObject(process_, INFINITE);
        ::CloseHandle(process_);
        process_ = nullptr;
    }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
    HANDLE null_ = INVALID_HANDLE_VALUE;
    HANDLE process_ = nullptr;
};

#else

fs::path own_path() { return fs::read_symlink("/proc/self/exe"); }

class Child {
public:
    explicit Child(const fs::path& err) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const std::string exe = own_path().string();
        std::string filter = kChildFilter;
        char* argv[] = {const_cast<char*>(exe.c_str()), filter.data(), nullptr};
        ::setenv(kChildVar, "1", 1);
        if (::posix_spawn(&pid_, exe.c_str(), &actions, nullptr, argv, environ) != 0) pid_ = -1;
        ::unsetenv(kChildVar);
        posix_spawn_file_actions_destroy(&actions);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill(); }
    bool started() const { return pid_ > 0; }
    bool running() const {
        int status = 0;
        return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
    }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

#endif

// Child mode only: one warning through the process-wide writer, then a wait far longer
// than the parent needs, so that only a kill ends the process.
TEST(DiagRedirectChild, WritesOneLineAndWaits) {
    if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "runs only as the child of the redirect test";
    // As the Windows C runtime buffers a standard error that is not a console; glibc
    // leaves it unbuffered, which would hide a writer that never flushes.
    static char buffer[4096];
    std::setvbuf(stderr, buffer, _IOFBF, sizeof buffer);
    log_line(kLine);
    std::this_thread::sleep_for(120s);
}

// The line with its line end ("\r\n" where the C runtime writes text mode).
bool has_whole_line(const std::string& text) {
    const auto at = text.find(kLine);
    if (at == std::string::npos) return false;
    const std::string_view rest = std::string_view(text).substr(at + kLine.size());
    return rest.starts_with("\n") || rest.starts_with("\r\n");
}

TEST(LogLineRedirected, LineIsInTheFileWhileTheProcessRunsAndAfterItIsKilled) {
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    const fs::path err = fs::temp_directory_path() / ("tavo-diag-redirect-" + std::to_string(stamp) + ".txt");
    {
        Child child(err);
        ASSERT_TRUE(child.started());
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string text;
        while (!has_whole_line(text) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            text = read_all(err);
        }
        // Still running: no flush at exit can have brought the line.
        EXPECT_TRUE(child.running());
        EXPECT_TRUE(has_whole_line(text)) << "standard error so far: " << text;
        child.kill();
    }
    EXPECT_TRUE(has_whole_line(read_all(err)));
    std::error_code ec;
    fs::remove(err, ec);
}

}  // namespace
}  // namespace diag
