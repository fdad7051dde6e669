// The second process of the Windows platform tests, copied under other names ("GameHelper.EXE",
// a fake tool in the system directory) and started by them:
//
//   helper sockets tcp-listen 127.0.0.1 0 udp-bind 127.0.0.1 0 ...
//       opens the sockets, prints each one's local address as "IP PORT", then "ready",
//       and keeps them open until its standard input ends;
//   helper pipe-client NAME TEXT
//       writes TEXT to the named pipe NAME, prints what comes back until the server
//       closes, exits 0 (2 when the pipe cannot be opened);
//   helper args ARG...
//       prints each argument as it arrived (its UTF-8 bytes in hex, one line each),
//       writes "to stderr" to standard error and exits 7;
//   helper sleep MS
//       sleeps, then exits 0.

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string utf8(const wchar_t* w) {
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, w, -1, out.data(), n, nullptr, nullptr);
    out.pop_back();
    return out;
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "helper: %s failed (%d)\n", what.c_str(), static_cast<int>(::WSAGetLastError()));
    std::exit(1);
}

int sockets(const std::vector<std::string>& args) {
    WSADATA data;
    if (::WSAStartup(MAKEWORD(2, 2), &data) != 0) fail("WSAStartup");
    for (std::size_t i = 0; i + 2 < args.size(); i += 3) {
        const std::string& kind = args[i];
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<u_short>(std::atoi(args[i + 2].c_str())));
        if (::inet_pton(AF_INET, args[i + 1].c_str(), &sa.sin_addr) != 1) fail("address " + args[i + 1]);
        const bool tcp = kind.starts_with("tcp");
        const SOCKET s = ::socket(AF_INET, tcp ? SOCK_STREAM : SOCK_DGRAM, 0);
        if (s == INVALID_SOCKET) fail("socket");
        const auto* addr = reinterpret_cast<const sockaddr*>(&sa);
        if (kind == "tcp-connect") {
            if (::connect(s, addr, sizeof sa) != 0) fail(kind);
        } else if (kind == "tcp-listen" || kind == "udp-bind") {
            if (::bind(s, addr, sizeof sa) != 0) fail(kind);
            if (tcp && ::listen(s, 4) != 0) fail("listen");
        } else {
            fail("kind " + kind);
        }
        sockaddr_in local{};
        int len = sizeof local;
        if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &len) != 0) fail("getsockname");
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        std::printf("%s %u\n", text, static_cast<unsigned>(ntohs(local.sin_port)));
    }
    std::printf("ready\n");
    std::fflush(stdout);
    char buf[64];
    DWORD got = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &got, nullptr) && got > 0) {
    }
    return 0;
}

int pipe_client(const std::wstring& name, const std::string& text) {
    HANDLE pipe = INVALID_HANDLE_VALUE;
    for (int attempt = 0; attempt < 100 && pipe == INVALID_HANDLE_VALUE; ++attempt) {
        pipe = ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        // Not there yet, or every instance busy.
        if (pipe == INVALID_HANDLE_VALUE && !::WaitNamedPipeW(name.c_str(), 100)) ::Sleep(50);
    }
    if (pipe == INVALID_HANDLE_VALUE) return 2;
    DWORD n = 0;
    if (!::WriteFile(pipe, text.data(), static_cast<DWORD>(text.size()), &n, nullptr)) return 3;
    std::string reply;
    char buf[256];
    while (::ReadFile(pipe, buf, sizeof buf, &n, nullptr) && n > 0) reply.append(buf, n);
    ::CloseHandle(pipe);
    std::printf("%s\n", reply.c_str());
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> args;
    for (int i = 2; i < argc; ++i) args.push_back(utf8(argv[i]));
    const std::string mode = argc > 1 ? utf8(argv[1]) : "";
    if (mode == "sockets") return sockets(args);
    if (mode == "pipe-client" && argc == 4) return pipe_client(argv[2], args[1]);
    if (mode == "args") {
        for (const std::string& a : args) {
            for (const unsigned char c : a) std::printf("%02x", c);
            std::printf("\n");
        }
        std::fprintf(stderr, "to stderr");
        return 7;
    }
    if (mode == "sleep" && argc == 3) {
        ::Sleep(static_cast<DWORD>(std::atoi(args[0].c_str())));
        return 0;
    }
    std::fprintf(stderr, "helper: unknown mode\n");
    return 64;
}
