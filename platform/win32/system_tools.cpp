// System tools on Windows: CreateProcessW of `<system directory>\<program>` with
// CREATE_NO_WINDOW, the argument vector quoted into one command line, both output pipes
// drained by their own threads, the process terminated when its limit passes.

#include "platform/system_tools.hpp"

#include <chrono>
#include <climits>
#include <cstddef>
#include <thread>
#include <vector>

// Last: windows.h defines min and max as macros (std::min<T>( is not expanded).
#include <windows.h>

namespace platform {

using base::IoError;
using base::IoErrorKind;

namespace {

IoError last_error() { return IoError::from_os(static_cast<int>(::GetLastError())); }

// Owns one kernel handle. Null and INVALID_HANDLE_VALUE both count as empty, because CreateFileW
// reports failure with the second and other calls use the first. Copying is deleted so that a
// handle is closed once.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() { reset(); }
    HANDLE get() const { return h_; }
    // The slot for a call that fills in a handle, such as CreatePipe. It does not close what the
    // slot already holds, so use it on an empty Handle.
    HANDLE* out() { return &h_; }
    // Also called before the destructor, where run must give up a handle early; the null left
    // behind makes a second call harmless.
    void reset() {
        if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

// Converts in two calls, the first to measure and the second to fill. Malformed UTF-8 is an error,
// so a tool is not started with an altered argument. Empty text returns early because the system
// call rejects a length of zero.
std::expected<std::wstring, IoError> to_wide(std::string_view text) {
    if (text.empty()) return std::wstring{};
    // The system call takes its length as an int, so a longer text could not be passed whole.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(IoError::from_os(ERROR_INVALID_PARAMETER));
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                                        nullptr, 0);
    if (n <= 0) return std::unexpected(last_error());
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::expected<std::string, IoError> from_wide(std::wstring_view text) {
    if (text.empty()) return std::string{};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    if (n <= 0) return std::unexpected(last_error());
    std::string out(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// The system directory, from the system itself: an environment variable could be
// pointed anywhere by whoever starts the process.
std::expected<std::string, IoError> system_directory() {
    std::wstring dir(MAX_PATH, L'\0');
    // The result has two meanings: on success the length without the terminator, on a short buffer
    // the size needed with it. "C:\Windows\system32" gives 19; a result above MAX_PATH means grow
    // to that size and ask again.
    UINT n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    if (n > dir.size()) {
        dir.resize(n);
        n = ::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size()));
    }
    if (n == 0 || n > dir.size()) return std::unexpected(last_error());
    // Cuts off the unused zeros, which would otherwise become part of the path.
    dir.resize(n);
    return from_wide(dir);
}

// Reads until the pipe ends. Once every write end is closed and the data is used up, ReadFile
// fails, and that failure is the normal way out, so it is not reported.
void drain(HANDLE pipe, std::string& into) {
    char buf[16384];
    DWORD got = 0;
    while (::ReadFile(pipe, buf, sizeof(buf), &got, nullptr) && got > 0) into.append(buf, got);
}

}  // namespace

// Any exit code counts as a result; the error side is for a tool that could not be started, waited
// for or finished within the limit. It blocks the caller until the process has ended and both
// pipes are drained.
std::expected<ToolResult, IoError> SystemToolRunner::run(std::string_view program, std::span<const std::string> args,
                                                         base::Nanos limit) const {
    const auto dir = system_directory();
    if (!dir) return std::unexpected(dir.error());
    const std::string path = *dir + "\\" + std::string(program);
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    const auto wide_path = to_wide(path);
    if (!wide_path) return std::unexpected(wide_path.error());
    // Not const, since CreateProcessW may write into the command line buffer it is given.
    auto line = to_wide(quote_command_line(argv));
    if (!line) return std::unexpected(line.error());

    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof(inherit);
    inherit.bInheritHandle = TRUE;
    Handle out_read, out_write, err_read, err_write;
    if (!::CreatePipe(out_read.out(), out_write.out(), &inherit, 0) ||
        !::CreatePipe(err_read.out(), err_write.out(), &inherit, 0))
        return std::unexpected(last_error());
    // Only the write ends go to the tool.
    ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
    ::SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
    // A tool that reads its standard input meets the end of it at once instead of waiting for
    // someone to type.
    Handle null_in(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                 0, nullptr));
    if (null_in.get() == INVALID_HANDLE_VALUE) return std::unexpected(last_error());

    // Exactly these three handles are inherited, so tools started at the same time by
    // other threads never hold each other's pipes open.
    HANDLE inherited[3] = {null_in.get(), out_write.get(), err_write.get()};
    // This first call is expected to fail; it is made for the buffer size it stores in attr_size.
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    std::vector<unsigned char> attr_buf(attr_size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
    if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return std::unexpected(last_error());
    // Declared after attr_buf, so the list is deleted before its memory is freed, on each return
    // from here on. The list keeps a pointer to the inherited array, which must therefore stay in
    // place until the process is created.
    struct AttrListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST a;
        ~AttrListGuard() { ::DeleteProcThreadAttributeList(a); }
    } attr_guard{attrs};
    if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof(inherited),
                                     nullptr, nullptr))
        return std::unexpected(last_error());

    STARTUPINFOEXW si{};
    // The size of the extended structure, to match EXTENDED_STARTUPINFO_PRESENT below; that pair
    // is what makes the system look at the attribute list.
    si.StartupInfo.cb = sizeof(si);
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = null_in.get();
    si.StartupInfo.hStdOutput = out_write.get();
    si.StartupInfo.hStdError = err_write.get();
    si.lpAttributeList = attrs;
    PROCESS_INFORMATION pi{};
    // The full path is given as the application name, so no search path is consulted. Inheritance
    // must be TRUE for the handle list to work; the list then narrows it to the three handles.
    if (!::CreateProcessW(wide_path->c_str(), line->data(), nullptr, nullptr, TRUE,
                          CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &si.StartupInfo, &pi))
        return std::unexpected(last_error());
    Handle process(pi.hProcess);
    Handle thread(pi.hThread);
    // Our copies of the write ends must go before the readers are joined. While one is open here
    // the pipe never reports its end, and the joins below would hang.
    out_write.reset();
    err_write.reset();
    null_in.reset();

    ToolResult result;
    // One thread per pipe, both running before the wait: a tool blocked on a full pipe would
    // otherwise never exit. Each fills its own string, which is left alone here until the joins.
    std::thread err_reader([&] { drain(err_read.get(), result.err); });
    std::thread out_reader([&] { drain(out_read.get(), result.out); });
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
    // Clamped to 0 through INFINITE - 1, so a huge limit does not turn into an endless wait. A
    // limit of 1500 ms stays 1500, a negative one becomes 0, and 900 microseconds is cut to 0 by
    // the cast above.
    const DWORD wait_ms = ms >= static_cast<long long>(INFINITE) - 1 ? INFINITE - 1 : static_cast<DWORD>(ms < 0 ? 0 : ms);
    const DWORD waited = ::WaitForSingleObject(process.get(), wait_ms);
    const bool timed_out = waited == WAIT_TIMEOUT;
    if (waited != WAIT_OBJECT_0) ::TerminateProcess(process.get(), 1);
    // The pipes close when the tool (and anything it handed them to) has ended.
    out_reader.join();
    err_reader.join();
    // Output collected before the limit is dropped with the result.
    if (timed_out) return std::unexpected(IoError::custom(IoErrorKind::TimedOut, tool_timeout_message(program, limit)));
    if (waited != WAIT_OBJECT_0) return std::unexpected(last_error());
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return std::unexpected(last_error());
    // The same 32 bits read as signed: 0xC0000005 becomes -1073741819.
    result.exit_code = static_cast<std::int32_t>(code);
    return result;
}

}  // namespace platform
