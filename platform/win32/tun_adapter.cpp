// The TUN adapter through the Wintun driver library, loaded at run time from the
// application's directory or System32 only, never by the default search order (the
// client runs elevated, and a planted wintun.dll elsewhere on the path must not load).
// The function types below follow the library's published API reference.

#include "platform/tun_adapter.hpp"

// winsock2.h before windows.h, or windows.h pulls in the old winsock.h.
#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <netioapi.h>
#include <rpc.h>

#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"

namespace platform {
namespace {

// ---- the library's entry points -----------------------------------------------------

using AdapterHandle = void*;  // an opaque adapter
using SessionHandle = void*;  // an opaque session

// The log levels (info, warning, error) arrive as an enum, passed as an int.
using LoggerCallback = void(CALLBACK*)(int level, DWORD64 timestamp, LPCWSTR message);

using CreateAdapterFn = AdapterHandle(WINAPI*)(LPCWSTR name, LPCWSTR tunnel_type, const GUID* requested_guid);
using CloseAdapterFn = void(WINAPI*)(AdapterHandle adapter);
using OpenAdapterFn = AdapterHandle(WINAPI*)(LPCWSTR name);
using GetAdapterLuidFn = void(WINAPI*)(AdapterHandle adapter, NET_LUID* luid);
using GetRunningDriverVersionFn = DWORD(WINAPI*)();
using DeleteDriverFn = BOOL(WINAPI*)();
using SetLoggerFn = void(WINAPI*)(LoggerCallback new_logger);
using StartSessionFn = SessionHandle(WINAPI*)(AdapterHandle adapter, DWORD capacity);
using EndSessionFn = void(WINAPI*)(SessionHandle session);
using GetReadWaitEventFn = HANDLE(WINAPI*)(SessionHandle session);
using ReceivePacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD* packet_size);
using ReleaseReceivePacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);
using AllocateSendPacketFn = BYTE*(WINAPI*)(SessionHandle session, DWORD packet_size);
using SendPacketFn = void(WINAPI*)(SessionHandle session, const BYTE* packet);

// Entry points looked up by load_tun_driver, which creates no driver unless all of them resolved.
// The classes below therefore call through these pointers without a null check.
struct WintunApi {
    CreateAdapterFn create_adapter = nullptr;
    CloseAdapterFn close_adapter = nullptr;
    OpenAdapterFn open_adapter = nullptr;
    GetAdapterLuidFn get_adapter_luid = nullptr;  // resolved, never called
    GetRunningDriverVersionFn get_running_driver_version = nullptr;
    DeleteDriverFn delete_driver = nullptr;  // resolved, never called
    SetLoggerFn set_logger = nullptr;
    StartSessionFn start_session = nullptr;
    EndSessionFn end_session = nullptr;
    GetReadWaitEventFn get_read_wait_event = nullptr;
    ReceivePacketFn receive_packet = nullptr;
    ReleaseReceivePacketFn release_receive_packet = nullptr;
    AllocateSendPacketFn allocate_send_packet = nullptr;
    SendPacketFn send_packet = nullptr;
};

// ---- text -----------------------------------------------------------------------------

std::string narrow(const wchar_t* text, int chars) {
    // The length is passed explicitly, so neither the count nor the output includes a terminator.
    // Both callers pass a length greater than zero.
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, text, chars, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return {};
    std::string out(static_cast<std::size_t>(bytes), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text, chars, out.data(), bytes, nullptr, nullptr);
    return out;
}

// NUL-terminated UTF-16, or nothing when `text` is not valid UTF-8.
std::optional<std::wstring> wide(std::string_view text) {
    // MultiByteToWideChar reports a zero-length input as an error, so without this line an empty
    // name would be taken for invalid UTF-8.
    if (text.empty()) return std::wstring();
    const int bytes = static_cast<int>(text.size());
    const int chars = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, nullptr, 0);
    if (chars <= 0) return std::nullopt;
    std::wstring out(static_cast<std::size_t>(chars), L'\0');
    // With an explicit length the call writes no terminator; the one that callers get from c_str()
    // is the string's own.
    if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), bytes, out.data(), chars) != chars)
        return std::nullopt;
    return out;
}

// The system's message for `code`, without its line break, and the code.
TunSysError sys_error(DWORD code) {
    // The number is kept beside the text so that callers can compare codes; the text ends with the
    // code as well, such as " (os error 126)".
    return {static_cast<std::uint32_t>(code), base::IoError::from_os(static_cast<int>(code)).display()};
}

// Call it straight after the failing function: any system call in between may replace the thread's
// last error.
TunSysError last_error() { return sys_error(::GetLastError()); }

// A TunGuid holds the bytes of a GUID as they lie in memory, not in the order of its printed form.
// A GUID printed as 00112233-... starts with the bytes 33 22 11 00, because its first field is a
// little-endian integer.
GUID to_guid(const TunGuid& g) {
    GUID out;
    static_assert(sizeof out == sizeof g);
    std::memcpy(&out, g.data(), sizeof out);
    return out;
}

// The reverse copy of to_guid, relying on the equal sizes asserted there.
TunGuid from_guid(const GUID& g) {
    TunGuid out;
    std::memcpy(out.data(), &g, sizeof g);
    return out;
}

// ---- events, sessions, adapters ---------------------------------------------------------

class Win32TunEvent final : public TunEvent {
public:
    // Takes ownership of the handle, which the destructor closes; no wait may still be using it
    // then.
    explicit Win32TunEvent(HANDLE h) : h_(h) {}
    ~Win32TunEvent() override { ::CloseHandle(h_); }
    Win32TunEvent(const Win32TunEvent&) = delete;
    Win32TunEvent& operator=(const Win32TunEvent&) = delete;
    void signal() override { ::SetEvent(h_); }
    // Not part of TunEvent: Win32TunSession::wait reaches it after casting the event back to this
    // class.
    HANDLE handle() const { return h_; }

private:
    HANDLE h_;
};

// A running session of an adapter. Packets are not copied here: receive and allocate_send hand out
// spans over the library's own memory, and each span goes back through release_receive or send.
// The session keeps a pointer into the driver's function table, so the driver must outlive it.
class Win32TunSession final : public TunSession {
public:
    Win32TunSession(const WintunApi* api, SessionHandle session) : api_(api), session_(session) {}
    ~Win32TunSession() override { api_->end_session(session_); }
    Win32TunSession(const Win32TunSession&) = delete;
    Win32TunSession& operator=(const Win32TunSession&) = delete;

    TunReceive receive() override {
        DWORD size = 0;
        BYTE* packet = api_->receive_packet(session_, &size);
        // The span stays valid until release_receive gets it back, and every span received needs
        // that call, or its room in the ring is not freed.
        if (packet) return TunReceived{std::span<const std::uint8_t>(packet, size)};
        // Read before anything else can change it, since the library reports the reason for a null
        // packet only through the last error.
        const DWORD code = ::GetLastError();
        // An empty ring is the normal end of a read loop, so it gets its own alternative; the
        // caller then waits on the read event. Other codes are real failures.
        if (code == ERROR_NO_MORE_ITEMS) return TunRingEmpty{};
        return sys_error(code);
    }

    void release_receive(std::span<const std::uint8_t> packet) override {
        // Only the start address is passed, so the caller must return the span as received, not a
        // part cut from further in.
        api_->release_receive_packet(session_, packet.data());
    }

    TunReadEvent read_wait_event() override {
        // The event belongs to the session and is not to be closed by the caller; it is of no use
        // once the session has ended.
        return reinterpret_cast<TunReadEvent>(api_->get_read_wait_event(session_));
    }

    TunWait wait(TunReadEvent read_event, TunEvent& shutdown) override {
        // The interface accepts any TunEvent, but only one made by create_event has a Windows
        // handle to wait on. Another kind is reported as an invalid handle.
        auto* event = dynamic_cast<Win32TunEvent*>(&shutdown);
        if (!event) return TunWaitFailed{sys_error(ERROR_INVALID_HANDLE)};
        // The order fixes the result: 0 for the read event, 1 for shutdown. If both are signalled,
        // the lower index is returned and the shutdown event stays set for a later wait.
        const HANDLE handles[2] = {reinterpret_cast<HANDLE>(read_event), event->handle()};
        const DWORD rc = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (rc == WAIT_OBJECT_0) return std::uint32_t{0};
        if (rc == WAIT_OBJECT_0 + 1) return std::uint32_t{1};
        if (rc == WAIT_FAILED) return TunWaitFailed{last_error()};
        // With two events and no time limit no other result is expected; the raw value is passed
        // on so that the caller can report it.
        return TunWaitOther{static_cast<std::uint32_t>(rc)};
    }

    std::expected<std::span<std::uint8_t>, TunSysError> allocate_send(std::uint16_t size) override {
        // The 16-bit size caps a packet at 65535 bytes. The caller fills the returned span and
        // then passes it to send.
        BYTE* packet = api_->allocate_send_packet(session_, size);
        if (!packet) return std::unexpected(last_error());
        return std::span<std::uint8_t>(packet, size);
    }

    // The library gets no length here, so a packet goes out with the size it was allocated with; a
    // shortened span does not shorten it. Nothing is returned, so a failure would not show.
    void send(std::span<std::uint8_t> packet) override { api_->send_packet(session_, packet.data()); }

private:
    const WintunApi* api_;
    SessionHandle session_;
};

// Owns an adapter handle and closes it on destruction. Sessions hold no reference to their
// adapter, so the caller has to destroy them first, and the driver last.
class Win32TunAdapter final : public TunAdapterHandle {
public:
    Win32TunAdapter(const WintunApi* api, AdapterHandle adapter) : api_(api), adapter_(adapter) {}
    ~Win32TunAdapter() override { api_->close_adapter(adapter_); }
    Win32TunAdapter(const Win32TunAdapter&) = delete;
    Win32TunAdapter& operator=(const Win32TunAdapter&) = delete;

    std::unique_ptr<TunSession> start_session(std::uint32_t capacity) override {
        SessionHandle session = api_->start_session(adapter_, capacity);
        // The reason is not returned; it is left in the thread's last error.
        if (!session) return nullptr;
        return std::make_unique<Win32TunSession>(api_, session);
    }

private:
    const WintunApi* api_;
    AdapterHandle adapter_;
};

// Installed by set_logger so that the library's log messages are dropped.
void CALLBACK discard_driver_log(int, DWORD64, LPCWSTR) {}

// Owns the loaded module and the table of functions inside it. Adapters and sessions point at api_
// within this object, and their destructors call through it, so the driver must neither move nor
// be destroyed before them. The deleted copy operations also rule out a move.
class Win32TunDriver final : public TunDriver {
public:
    Win32TunDriver(HMODULE module, WintunApi api) : module_(module), api_(api) {}
    ~Win32TunDriver() override { ::FreeLibrary(module_); }
    Win32TunDriver(const Win32TunDriver&) = delete;
    Win32TunDriver& operator=(const Win32TunDriver&) = delete;

    void set_logger() override { api_.set_logger(&discard_driver_log); }

    std::expected<std::unique_ptr<TunAdapterHandle>, TunAdapterFailure> open_adapter(std::string_view name) override {
        const auto wname = wide(name);
        // A name that is not valid UTF-8 never reaches the library and gives the same TunNoHandle
        // as an adapter that could not be opened.
        if (!wname) return std::unexpected(TunAdapterFailure(TunNoHandle{}));
        AdapterHandle adapter = api_.open_adapter(wname->c_str());
        if (!adapter) return std::unexpected(TunAdapterFailure(TunNoHandle{}));
        return std::make_unique<Win32TunAdapter>(&api_, adapter);
    }

    std::expected<std::unique_ptr<TunAdapterHandle>, TunAdapterFailure> create_adapter(
        std::string_view name, std::string_view tunnel_type, const TunGuid& guid) override {
        const auto wname = wide(name);
        const auto wtype = wide(tunnel_type);
        if (!wname || !wtype) return std::unexpected(TunAdapterFailure(TunNoHandle{}));
        // A local copy, because the library takes a pointer to a GUID; it lives until the call
        // returns.
        const GUID requested = to_guid(guid);
        AdapterHandle adapter = api_.create_adapter(wname->c_str(), wtype->c_str(), &requested);
        if (!adapter) return std::unexpected(TunAdapterFailure(TunNoHandle{}));
        return std::make_unique<Win32TunAdapter>(&api_, adapter);
    }

    std::uint32_t running_driver_version(TunSysError& error) override {
        const DWORD version = api_.get_running_driver_version();
        // Zero stands for failure, and only then is `error` written: with the last error, or
        // emptied when there is none. For any other version it keeps what the caller had in it.
        if (version == 0) {
            const DWORD code = ::GetLastError();
            error = code == 0 ? TunSysError{} : sys_error(code);
        }
        return version;
    }

    std::expected<std::uint64_t, TunSysError> luid_for_alias(std::string_view alias) override {
        const auto walias = wide(alias);
        if (!walias) return std::unexpected(sys_error(ERROR_INVALID_NAME));
        NET_LUID luid{};
        const DWORD rc = ::ConvertInterfaceAliasToLuid(walias->c_str(), &luid);
        // The IP Helper conversions return their error code directly, so here and in the next two
        // methods the result is used and not GetLastError.
        if (rc != NO_ERROR) return std::unexpected(sys_error(rc));
        return luid.Value;
    }

    std::expected<std::uint32_t, TunSysError> index_for_luid(std::uint64_t value) override {
        NET_LUID luid{};
        // Value covers the whole 64-bit LUID, so a number from luid_for_alias can be passed back
        // unchanged.
        luid.Value = value;
        NET_IFINDEX index = 0;
        const DWORD rc = ::ConvertInterfaceLuidToIndex(&luid, &index);
        if (rc != NO_ERROR) return std::unexpected(sys_error(rc));
        return static_cast<std::uint32_t>(index);
    }

    std::expected<TunGuid, TunSysError> guid_for_luid(std::uint64_t value) override {
        NET_LUID luid{};
        luid.Value = value;
        GUID guid{};
        const DWORD rc = ::ConvertInterfaceLuidToGuid(&luid, &guid);
        if (rc != NO_ERROR) return std::unexpected(sys_error(rc));
        return from_guid(guid);
    }

    // UuidCreate's status is not looked at: a locally unique GUID serves as well.
    TunGuid new_guid() override {
        UUID uuid{};
        ::UuidCreate(&uuid);
        // UUID is another name for GUID, so the same conversion applies.
        return from_guid(uuid);
    }

    std::expected<std::unique_ptr<TunEvent>, TunSysError> create_event() override {
        // Unnamed, auto-reset and not signalled at first. A signal sent before anyone waits is
        // kept, and the wait that takes it clears it again.
        HANDLE h = ::CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (!h) return std::unexpected(last_error());
        return std::make_unique<Win32TunEvent>(h);
    }

private:
    HMODULE module_;
    WintunApi api_;
};

// A resolved entry point as the type it is declared with; GetProcAddress's generic
// function pointer goes through void(*)() on the way.
template <class Fn>
bool resolve(HMODULE module, const char* name, Fn& out) {
    const FARPROC proc = ::GetProcAddress(module, name);
    // `out` is left alone on failure, and the last error set by GetProcAddress is still there for
    // the caller to read.
    if (!proc) return false;
    out = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(proc));
    return true;
}

// The file a module was loaded from (the program itself for nullptr), in UTF-8.
std::string module_path(HMODULE module) {
    // Room for the longest path Windows allows, 32767 characters and a terminator, so no retry
    // with a larger buffer is needed.
    std::wstring path(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    return n > 0 ? narrow(path.data(), static_cast<int>(n)) : std::string();
}

// Where LoadLibraryExW looks with LOAD_LIBRARY_SEARCH_APPLICATION_DIR and
// LOAD_LIBRARY_SEARCH_SYSTEM32: the program's folder, then System32.
std::vector<std::string> library_search_folders() {
    // Used only to tell the user where the library was looked for. The load itself goes by its
    // flags, so a change to those must be repeated here. A folder that cannot be found out is left
    // out.
    std::vector<std::string> folders;
    const std::string program = module_path(nullptr);
    // Cuts at the last separator: "C:\app\client.exe" gives "C:\app". An empty path has no
    // separator and adds nothing.
    if (const auto slash = program.find_last_of("\\/"); slash != std::string::npos)
        folders.push_back(program.substr(0, slash));
    wchar_t system[MAX_PATH + 1] = {};
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH + 1);
    // A result above MAX_PATH would be the size needed, with no path written to the buffer.
    if (n > 0 && n <= MAX_PATH) folders.push_back(narrow(system, static_cast<int>(n)));
    return folders;
}

}  // namespace

// Loads the library, resolves every entry point and hands both to a new driver. A failure says
// which step it was: Load with the folders searched, or Resolve with the library's path and the
// missing name.
std::expected<std::shared_ptr<TunDriver>, TunLoadError> load_tun_driver() {
    // No dialog box for a missing or broken library while it loads.
    DWORD previous_mode = 0;
    // The mode applies to this thread only and is put back right after the load, if it could be
    // set at all.
    const BOOL mode_set = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous_mode);
    HMODULE module = ::LoadLibraryExW(L"wintun.dll", nullptr,
                                      LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Saved before the error mode is restored, as that call could overwrite it. The value means
    // something only when `module` is null.
    const DWORD load_error = ::GetLastError();
    if (mode_set) ::SetThreadErrorMode(previous_mode, nullptr);
    if (!module) {
        TunLoadError e{TunLoadError::Step::Load, load_error};
        if (load_error != 0) e.system_text = sys_error(load_error).text;
        e.folders = library_search_folders();
        return std::unexpected(std::move(e));
    }

    WintunApi api;
    const char* missing = nullptr;
    const auto need = [&](const char* name, auto& out) {
        // After the first miss no further lookup runs, so `missing` names the first absent
        // function and the last error still belongs to it.
        if (missing == nullptr && !resolve(module, name, out)) missing = name;
    };
    need("WintunCreateAdapter", api.create_adapter);
    need("WintunCloseAdapter", api.close_adapter);
    need("WintunOpenAdapter", api.open_adapter);
    need("WintunGetAdapterLUID", api.get_adapter_luid);
    need("WintunGetRunningDriverVersion", api.get_running_driver_version);
    need("WintunDeleteDriver", api.delete_driver);
    need("WintunSetLogger", api.set_logger);
    need("WintunStartSession", api.start_session);
    need("WintunEndSession", api.end_session);
    need("WintunGetReadWaitEvent", api.get_read_wait_event);
    need("WintunReceivePacket", api.receive_packet);
    need("WintunReleaseReceivePacket", api.release_receive_packet);
    need("WintunAllocateSendPacket", api.allocate_send_packet);
    need("WintunSendPacket", api.send_packet);
    if (missing != nullptr) {
        // Taken first, because building the text and the path below makes system calls of its own.
        const DWORD code = ::GetLastError();
        TunLoadError e{TunLoadError::Step::Resolve, code};
        if (code != 0) e.system_text = sys_error(code).text;
        // The path can only be asked for while the module is loaded, so this comes before
        // FreeLibrary.
        e.library_path = module_path(module);
        e.entry_point = missing;
        ::FreeLibrary(module);
        return std::unexpected(std::move(e));
    }
    // From here the driver owns the module and keeps its own copy of the table.
    return std::make_shared<Win32TunDriver>(module, api);
}

void set_current_thread_name(std::string_view name) {
    // SetThreadDescription exists from Windows 10 1607 on; older systems keep the
    // thread unnamed.
    using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE thread, PCWSTR description);
    // GetModuleHandleW adds no reference, so there is nothing to free afterwards.
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (!kernel) return;
    SetThreadDescriptionFn set_description = nullptr;
    if (!resolve(kernel, "SetThreadDescription", set_description)) return;
    // A name that is not valid UTF-8 leaves the thread as it was. The result is ignored, since the
    // name is only an aid when debugging.
    if (const auto wname = wide(name)) set_description(::GetCurrentThread(), wname->c_str());
}

}  // namespace platform
