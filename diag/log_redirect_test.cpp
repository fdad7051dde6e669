// The process-wide writer with standard error redirected, as a service supervisor or a
// shell redirection starts the program. To a file: each line must be in the file while
// the process still runs, and stay there when the process is killed. To a pipe that
// nobody reads: the process still comes to its end.
//
// The tests start this same test binary again as a child that runs one child-mode test;
// the parent watches the file or the child meanwhile.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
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

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "diag/log.hpp"

namespace diag {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr const char* kChildVar = "TAVO_DIAG_REDIRECT_CHILD";
constexpr const char* kWaitingChild = "--gtest_filter=DiagRedirectChild.WritesOneLineAndWaits";
constexpr const char* kFloodingChild = "--gtest_filter=DiagRedirectChild.FillsItsOutputAndEnds";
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

// This binary running the child-mode test `filter`, its standard error `err` (a file or
// the write end of a pipe, inheritable), its standard output and input the null device.
class Child {
public:
    Child(HANDLE err, const char* filter) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        null_ = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
        if (null_ == INVALID_HANDLE_VALUE) return;
        ::SetEnvironmentVariableA(kChildVar, "1");
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = null_;
        si.hStdOutput = null_;
        si.hStdError = err;
        const fs::path exe = own_path();
        const std::string_view f(filter);
        std::wstring line = L"\"" + exe.wstring() + L"\" " + std::wstring(f.begin(), f.end());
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
        if (null_ != INVALID_HANDLE_VALUE) ::CloseHandle(null_);
    }
    bool started() const { return process_ != nullptr; }
    bool running() const { return process_ != nullptr && ::WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }
    // The exit code once the child has ended within `limit`; none while it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        if (process_ == nullptr || ::WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0)
            return std::nullopt;
        DWORD code = 0;
        ::GetExitCodeProcess(process_, &code);
        ::CloseHandle(process_);
        process_ = nullptr;
        return static_cast<int>(code);
    }
    void kill() {
        if (process_ == nullptr) return;
        ::TerminateProcess(process_, 9);
        ::WaitForSingleObject(process_, INFINITE);
        ::CloseHandle(process_);
        process_ = nullptr;
    }

private:
    HANDLE null_ = INVALID_HANDLE_VALUE;
    HANDLE process_ = nullptr;
};

// A file the child writes as its standard error, shared both ways so that the test reads
// it while the child has it open.
class ChildFile {
public:
    explicit ChildFile(const fs::path& path) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        file_ = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    ChildFile(const ChildFile&) = delete;
    ChildFile& operator=(const ChildFile&) = delete;
    ~ChildFile() {
        if (file_ != INVALID_HANDLE_VALUE) ::CloseHandle(file_);
    }
    HANDLE get() const { return file_; }

private:
    HANDLE file_ = INVALID_HANDLE_VALUE;
};

// A pipe whose write end the child inherits; the read end stays here.
class ChildPipe {
public:
    ChildPipe() {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        if (!::CreatePipe(&read_, &write_, &inherit, 1 << 16)) return;
        ::SetHandleInformation(read_, HANDLE_FLAG_INHERIT, 0);
    }
    ChildPipe(const ChildPipe&) = delete;
    ChildPipe& operator=(const ChildPipe&) = delete;
    ~ChildPipe() {
        close_write_end();
        if (read_ != nullptr) ::CloseHandle(read_);
    }
    HANDLE write_end() const { return write_; }
    void close_write_end() {
        if (write_ != nullptr) ::CloseHandle(write_);
        write_ = nullptr;
    }
    // Everything up to the end, once every write end is closed.
    std::string read_all() {
        std::string out;
        char buf[4096];
        DWORD n = 0;
        while (::ReadFile(read_, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
        return out;
    }

private:
    HANDLE read_ = nullptr;
    HANDLE write_ = nullptr;
};

#else

fs::path own_path() { return fs::read_symlink("/proc/self/exe"); }

// This binary running the child-mode test `filter`, its standard error `err_fd`, its
// standard output and input the null device.
class Child {
public:
    Child(int err_fd, const char* filter) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
        const std::string exe = own_path().string();
        std::string filter_arg = filter;
        char* argv[] = {const_cast<char*>(exe.c_str()), filter_arg.data(), nullptr};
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
    // The exit code once the child has ended within `limit`; none while it still runs.
    std::optional<int> wait_exit(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            if (std::chrono::steady_clock::now() >= deadline) break;
            std::this_thread::sleep_for(20ms);
        }
        return std::nullopt;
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

class ChildFile {
public:
    explicit ChildFile(const fs::path& path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600)) {}
    ChildFile(const ChildFile&) = delete;
    ChildFile& operator=(const ChildFile&) = delete;
    ~ChildFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

class ChildPipe {
public:
    ChildPipe() {
        if (::pipe2(fds_, O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    }
    ChildPipe(const ChildPipe&) = delete;
    ChildPipe& operator=(const ChildPipe&) = delete;
    ~ChildPipe() {
        close_write_end();
        if (fds_[0] >= 0) ::close(fds_[0]);
    }
    int write_end() const { return fds_[1]; }
    void close_write_end() {
        if (fds_[1] >= 0) ::close(fds_[1]);
        fds_[1] = -1;
    }
    std::string read_all() {
        std::string out;
        char buf[4096];
        for (ssize_t n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }

private:
    int fds_[2] = {-1, -1};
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

// Child mode only: far more lines than the pipe and the queue hold, into a standard error
// that nobody reads, then the end of a run.
TEST(DiagRedirectChild, FillsItsOutputAndEnds) {
    if (std::getenv(kChildVar) == nullptr) GTEST_SKIP() << "runs only as the child of the redirect test";
    const std::string filler(1000, 'x');
    for (int i = 0; i < 4096; ++i) log_line(fmt::format("warn: line {} {}", i, filler));
    (void)finish_output(0);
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
        ChildFile file(err);
        Child child(file.get(), kWaitingChild);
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

// Before its end the child has filled the pipe, so that the write under way never
// returns: the end still comes, after the bounded wait for the lines still queued.
TEST(LogLineRedirected, AStandardErrorThatNobodyReadsDoesNotHoldUpTheEnd) {
    ChildPipe pipe;
    Child child(pipe.write_end(), kFloodingChild);
    pipe.close_write_end();
    ASSERT_TRUE(child.started());
    const std::optional<int> code = child.wait_exit(60s);
    ASSERT_TRUE(code.has_value()) << "the child still runs, stuck on its standard error";
    EXPECT_EQ(*code, 0);
    EXPECT_TRUE(pipe.read_all().starts_with("warn: line 0 xxx"));
}

}  // namespace
}  // namespace diag
