#pragma once
// Test fixture: starts a copy of owner_tables_helper under a chosen executable name, so
// that sockets belong to another process with a name the test knows.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/net.hpp"

#ifndef TAVO_OWNER_TABLES_HELPER
#error "TAVO_OWNER_TABLES_HELPER must name the helper binary"
#endif

extern char** environ;

namespace platform::testing {

class OwnerHelperProcess {
public:
    // `exe_name` is the file name of the copy ("GameHelper.EXE"); `args` are the helper's
    // socket arguments (kind, IP, port). Returns once every socket is open.
    OwnerHelperProcess(const std::string& exe_name, const std::vector<std::string>& args) {
        char dir_template[] = "/tmp/tavo-owner-XXXXXX";
        if (!::mkdtemp(dir_template)) throw std::runtime_error("mkdtemp failed");
        dir_ = dir_template;
        exe_ = dir_ / exe_name;
        std::filesystem::copy_file(TAVO_OWNER_TABLES_HELPER, exe_);
        std::filesystem::permissions(exe_, std::filesystem::perms::owner_all);

        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe failed");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::vector<std::string> argv_text{exe_.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = ::posix_spawn(&pid_, exe_.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        if (rc != 0) {
            ::close(out[0]);
            throw std::runtime_error("posix_spawn failed");
        }
        FILE* lines = ::fdopen(out[0], "r");
        char line[256];
        while (std::fgets(line, sizeof line, lines)) {
            const std::string text(line);
            if (text == "ready\n") break;
            const auto space = text.find(' ');
            const auto ip = base::parse_ip(text.substr(0, space));
            if (!ip) throw std::runtime_error("helper printed " + text);
            sockets_.push_back({*ip, static_cast<std::uint16_t>(std::stoi(text.substr(space + 1)))});
        }
        std::fclose(lines);
        if (sockets_.size() != args.size() / 3) throw std::runtime_error("helper failed to open its sockets");
    }

    ~OwnerHelperProcess() {
        finish();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    OwnerHelperProcess(const OwnerHelperProcess&) = delete;
    OwnerHelperProcess& operator=(const OwnerHelperProcess&) = delete;

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    const std::filesystem::path& exe() const { return exe_; }
    // The local address of each socket, in the order of the arguments.
    const std::vector<base::SocketAddr>& sockets() const { return sockets_; }

    // Ends the helper (its sockets close) and reaps it.
    void finish() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }

private:
    std::filesystem::path dir_;
    std::filesystem::path exe_;
    pid_t pid_ = -1;
    int stdin_ = -1;
    std::vector<base::SocketAddr> sockets_;
};

}  // namespace platform::testing
