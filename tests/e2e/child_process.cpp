/*
 * Starts a program with its output on two pipes and collects what it writes. The constructor
 * prepares everything before the fork, read_out_line takes single lines while the child runs, and
 * wait reads the rest and reaps it. A descriptor of -1 means that stream is closed, and a pid_ of
 * -1 means there is no child left to kill or reap.
 */
#include "tests/e2e/child_process.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace tavo_e2e {

namespace {

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Appends what is available on `fd` to `buf`; closes the descriptor at end of input.
void drain(int& fd, std::string& buf) {
    char chunk[4096];
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n > 0) {
        buf.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
        // An interrupted read leaves the descriptor open for the next round; other errors end the
        // stream just as end of input does.
        close_fd(fd);
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args, const std::string& cwd,
                           const std::vector<std::string>& env) {
    int out[2];
    int err[2];
    // Close-on-exec removes the child's spare pipe ends at execve; the copies dup2 makes on 1 and
    // 2 do not carry the flag.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers refer into argv_text, which must not change from here until execve.
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // "PATH=/bin" gives "PATH"; an entry without '=' is its own name.
    auto name_of = [](std::string_view entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry(*e);
        const bool replaced = std::any_of(env.begin(), env.end(),
                                          [&](const std::string& o) { return name_of(o) == name_of(entry); });
        if (!replaced) env_text.emplace_back(entry);
    }
    env_text.insert(env_text.end(), env.begin(), env.end());
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    // Both arrays are complete by now because the child must not allocate: another thread may have
    // held the heap lock at the fork.
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // Exit code 126 means the directory could not be entered, 127 that execve failed.
    if (pid_ == 0) {
        // Only async-signal-safe calls between fork and exec.
        if (::chdir(cwd.c_str()) != 0) ::_exit(126);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        ::execve(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its write ends, as otherwise these descriptors would never reach end
    // of input.
    out_fd_ = out[0];
    err_fd_ = err[0];
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    close_fd(out_fd_);
    close_fd(err_fd_);
}

std::optional<std::string> ChildProcess::read_out_line(std::chrono::milliseconds limit) {
    // One fixed deadline keeps a child that writes in small pieces from extending the limit.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (const auto nl = out_.find('\n'); nl != std::string::npos) {
            std::string line = out_.substr(0, nl);
            out_.erase(0, nl + 1);
            return line;
        }
        // An unfinished last line stays in out_, where wait will return it.
        if (out_fd_ < 0) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{out_fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) > 0) drain(out_fd_, out_);
    }
}

Finished ChildProcess::wait(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (out_fd_ >= 0 || err_fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ADD_FAILURE() << "the child process did not end in time";
            break;
        }
        // Both streams are polled together so the child cannot block on one full pipe while the
        // other is being read. poll ignores an entry whose descriptor is -1.
        pollfd p[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
        if (::poll(p, 2, static_cast<int>(left.count())) <= 0) continue;
        // A hang-up may arrive without POLLIN; it still needs the read that finds end of input and
        // closes the descriptor.
        if (out_fd_ >= 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR))) drain(out_fd_, out_);
        if (err_fd_ >= 0 && (p[1].revents & (POLLIN | POLLHUP | POLLERR))) drain(err_fd_, err_);
    }
    Finished done;
    // A stream still open here means the time ran out, and waitpid would block without the kill.
    if (out_fd_ >= 0 || err_fd_ >= 0) ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // A child ended by a signal, including the kill above, gives -1.
    done.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    done.out = std::move(out_);
    done.err = std::move(err_);
    close_fd(out_fd_);
    close_fd(err_fd_);
    return done;
}

Finished run_program(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    ChildProcess child(program, args, cwd);
    return child.wait();
}

}  // namespace tavo_e2e
