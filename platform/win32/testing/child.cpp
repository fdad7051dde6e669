/*
 * Starts a process with pipes on its standard input and output, so that a test can talk to it line
 * by line. The constructor keeps our two pipe ends and the process handle; the readers share a
 * buffer, so read_rest continues where read_line stopped. Reads block without a time limit, while
 * waiting for the exit is bounded. Closing the input tells a child that reads to the end of it to
 * finish, which is why the destructor does that first.
 */
#include "platform/win32/testing/child.hpp"

#include <windows.h>

#include "platform/system_tools.hpp"

namespace platform::testing {
namespace {

// Without the strict flag, malformed UTF-8 is replaced and not refused.
std::wstring wide(const std::string& s) {
    if (s.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// Takes the handle by reference and nulls it, so close_input can be called by a test and again by
// the destructor.
void close(void*& h) {
    if (h != nullptr) ::CloseHandle(h);
    h = nullptr;
}

}  // namespace

// Wine's ntdll exports this function and the one in Windows does not.
bool under_wine() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

std::filesystem::path test_binary_dir() {
    // Room for the longest path Windows allows, so one call is enough; the result is then cut to
    // the length returned.
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return std::filesystem::path(path).parent_path();
}

std::filesystem::path copy_helper(const std::filesystem::path& dir, const std::wstring& name) {
    const auto to = dir / name;
    // Called without an error code, so a failed copy throws.
    std::filesystem::copy_file(test_binary_dir() / L"test_helper.exe", to,
                               std::filesystem::copy_options::overwrite_existing);
    return to;
}

// Failures are not thrown: each leaves process_ null, which started() reports.
Child::Child(const std::filesystem::path& exe, const std::vector<std::string>& args) {
    const auto exe_text = exe.u8string();
    std::vector<std::string> argv{std::string(exe_text.begin(), exe_text.end())};
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring line = wide(quote_command_line(argv));

    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE in_read = nullptr, in_write = nullptr, out_read = nullptr, out_write = nullptr;
    if (!::CreatePipe(&in_read, &in_write, &inherit, 0)) return;
    if (!::CreatePipe(&out_read, &out_write, &inherit, 0)) {
        ::CloseHandle(in_read);
        ::CloseHandle(in_write);
        return;
    }
    ::SetHandleInformation(in_write, HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_read;
    si.hStdOutput = out_write;
    si.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    const BOOL ok = ::CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                     nullptr, &si, &pi);
    ::CloseHandle(in_read);
    ::CloseHandle(out_write);
    // Kept even when the start failed, so the destructor closes them. The child's ends are already
    // closed here; an open copy of its output end would keep our reads from ever seeing the end.
    in_ = in_write;
    out_ = out_read;
    if (!ok) return;
    ::CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
}

Child::~Child() {
    close_input();
    // Up to 10 seconds to end by itself before it is terminated.
    if (process_ != nullptr && ::WaitForSingleObject(process_, 10000) != WAIT_OBJECT_0)
        ::TerminateProcess(process_, 1);
    close(out_);
    close(process_);
}

// A read may bring part of a line or several, so the surplus waits in pending_. From "ab\r\ncd" it
// returns "ab" and keeps "cd". If the output ends there, the result is none and "cd" stays for
// read_rest.
std::optional<std::string> Child::read_line() {
    for (;;) {
        if (const auto end = pending_.find('\n'); end != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        char buf[256];
        DWORD got = 0;
        if (out_ == nullptr || !::ReadFile(out_, buf, sizeof buf, &got, nullptr) || got == 0) return std::nullopt;
        pending_.append(buf, got);
    }
}

std::string Child::read_rest() {
    std::string all = std::move(pending_);
    // A moved-from string has no promised content, so it is emptied explicitly.
    pending_.clear();
    char buf[256];
    DWORD got = 0;
    while (out_ != nullptr && ::ReadFile(out_, buf, sizeof buf, &got, nullptr) && got > 0) all.append(buf, got);
    return all;
}

void Child::close_input() { close(in_); }

// Reads no output, so a child blocked on a full pipe will not end in time; read its output first.
// After a timeout the child keeps running until the destructor deals with it.
std::optional<std::uint32_t> Child::wait() {
    if (process_ == nullptr || ::WaitForSingleObject(process_, 20000) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    ::GetExitCodeProcess(process_, &code);
    return static_cast<std::uint32_t>(code);
}

}  // namespace platform::testing
