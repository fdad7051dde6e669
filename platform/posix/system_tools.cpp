// System tools here: posix_spawn of `$SystemRoot/System32/<program>`, both output pipes
// read through one poll(2) loop, the child killed when its limit passes.

#include "platform/system_tools.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <thread>

// Runs a program from the System32 folder under SystemRoot and returns its exit code with both
// outputs, or an error. run() builds the path and arguments, spawns the child with its outputs on
// two pipes, reads these until both end, and then asks for the exit status. Both loops look at the
// same deadline, set just after the spawn. A run found past it is killed and reaped before the
// timeout is reported. The child inherits this process's environment.
extern char** environ;

namespace platform {
namespace {

using base::IoError;
using base::IoErrorKind;
using Clock = std::chrono::steady_clock;

// Closes the descriptors it holds; each can be closed early.
struct Fds {
    // -1 means no descriptor. Closing resets the slot to -1, so the destructor cannot close a
    // number that has since been given to another file.
    std::array<int, 4> fd{-1, -1, -1, -1};
    ~Fds() {
        for (auto& f : fd) close_one(f);
    }
    static void close_one(int& f) {
        if (f >= 0) ::close(f);
        f = -1;
    }
};

// Remembers whether init succeeded, because destroy may only be called on an initialised object.
struct SpawnActions {
    posix_spawn_file_actions_t actions{};
    bool ok = false;
    SpawnActions() { ok = ::posix_spawn_file_actions_init(&actions) == 0; }
    ~SpawnActions() {
        if (ok) ::posix_spawn_file_actions_destroy(&actions);
    }
};

// Follows the shell's convention for signals: a child ended by SIGKILL (9) gives 137. A status
// that is neither an exit nor a signal gives -1.
int wait_status_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// A deadline already passed gives 0, since poll would take a negative number as waiting forever.
// The cap of 60,000 keeps the value within int; with 90 s left, poll returns after 60 s and the
// caller's loop polls again.
int remaining_ms(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

}  // namespace

std::expected<ToolResult, IoError> SystemToolRunner::run(std::string_view program, std::span<const std::string> args,
                                                         base::Nanos limit) const {
    const auto root = env_.get("SystemRoot");
    if (!root || root->empty())
        return std::unexpected(IoError::custom(IoErrorKind::NotFound, "SystemRoot is not set"));
    const std::string path = *root + "/System32/" + std::string(program);

    std::vector<std::string> argv_text;
    argv_text.reserve(args.size() + 1);
    argv_text.push_back(path);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    // Pointers are taken only once argv_text is complete: adding strings later could move them and
    // leave these dangling. The list must end in a null pointer.
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // [0]/[1]: standard output's read/write ends, [2]/[3]: standard error's. Close-on-exec,
    // so tools started at the same time by other threads do not hold each other's pipes.
    Fds fds;
    if (::pipe2(&fds.fd[0], O_CLOEXEC) != 0 || ::pipe2(&fds.fd[2], O_CLOEXEC) != 0)
        return std::unexpected(IoError::from_os(errno));
    SpawnActions actions;
    if (!actions.ok) return std::unexpected(IoError::from_os(ENOMEM));
    ::posix_spawn_file_actions_addopen(&actions.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions.actions, fds.fd[1], 1);
    ::posix_spawn_file_actions_adddup2(&actions.actions, fds.fd[3], 2);

    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, path.c_str(), &actions.actions, nullptr, argv.data(), environ);
    if (rc != 0) return std::unexpected(IoError::from_os(rc));
    // The parent must drop its copies of the write ends, or the reads below would never see end of
    // file.
    Fds::close_one(fds.fd[1]);
    Fds::close_one(fds.fd[3]);

    const auto deadline = Clock::now() + limit;
    ToolResult result;
    bool timed_out = false;
    std::array<char, 16384> buf{};
    while (fds.fd[0] >= 0 || fds.fd[2] >= 0) {
        // A closed stream stays in its place as -1, which poll ignores. So index 0 is always
        // standard output and 1 standard error, and i * 2 finds the read end in fds.
        std::array<pollfd, 2> pfds{pollfd{fds.fd[0], POLLIN, 0}, pollfd{fds.fd[2], POLLIN, 0}};
        const int n = ::poll(pfds.data(), pfds.size(), remaining_ms(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        // A return of 0 alone is not a timeout: the wait may have been cut at 60 s or rounded down
        // to whole milliseconds.
        if (n == 0 && Clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        for (std::size_t i = 0; i < pfds.size(); ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up may arrive alone, and the read
            // then returns 0 and closes the stream.
            if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
            const ssize_t got = ::read(pfds[i].fd, buf.data(), buf.size());
            if (got > 0) {
                (i == 0 ? result.out : result.err).append(buf.data(), static_cast<std::size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                Fds::close_one(fds.fd[i * 2]);
            }
        }
    }

    // The pipes are closed; the tool may still be running (or a child of it may hold them
    // until the limit): wait for it until the deadline.
    int status = 0;
    while (!timed_out) {
        const pid_t w = ::waitpid(pid, &status, WNOHANG);
        if (w == pid) {
            result.exit_code = wait_status_code(status);
            return result;
        }
        if (w < 0 && errno != EINTR) return std::unexpected(IoError::from_os(errno));
        if (Clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this blocking wait is for the child's end; it also keeps a
    // zombie from staying behind.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(IoError::custom(IoErrorKind::TimedOut, tool_timeout_message(program, limit)));
}

}  // namespace platform
