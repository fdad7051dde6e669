// A stand-in for the driver library, built as wintun.dll beside the loader tests: the
// fourteen entry points over adapters and sessions in memory, where a sent packet comes
// back on the same session's receive side. With TAVO_FAKE_WINTUN_WITHOUT_SEND it lacks
// WintunSendPacket, the last entry point the loader looks up.

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>

#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace {

struct Adapter {
    std::wstring name;
};

struct Session {
    HANDLE read_event = nullptr;
    std::mutex mutex;
    std::deque<std::vector<BYTE>> ring;       // sent, not yet received
    std::vector<BYTE> receiving;              // the packet handed out by the last receive
    std::deque<std::vector<BYTE>> allocated;  // allocated, not yet sent
};

std::mutex g_mutex;
std::set<std::wstring> g_created;

}  // namespace

#define FAKE_EXPORT extern "C" __declspec(dllexport)

FAKE_EXPORT void* WINAPI WintunCreateAdapter(LPCWSTR name, LPCWSTR, const GUID*) {
    std::lock_guard lock(g_mutex);
    g_created.insert(name);
    return new Adapter{name};
}

FAKE_EXPORT void* WINAPI WintunOpenAdapter(LPCWSTR name) {
    std::lock_guard lock(g_mutex);
    if (!g_created.contains(name)) {
        ::SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    return new Adapter{name};
}

FAKE_EXPORT void WINAPI WintunCloseAdapter(void* adapter) { delete static_cast<Adapter*>(adapter); }

FAKE_EXPORT void WINAPI WintunGetAdapterLUID(void*, NET_LUID* luid) { luid->Value = 42; }

// Version 0.14.
FAKE_EXPORT DWORD WINAPI WintunGetRunningDriverVersion() { return 0x0000000E; }

FAKE_EXPORT BOOL WINAPI WintunDeleteDriver() { return TRUE; }

FAKE_EXPORT void WINAPI WintunSetLogger(void (*)(int, DWORD64, LPCWSTR)) {}

FAKE_EXPORT void* WINAPI WintunStartSession(void*, DWORD capacity) {
    if (capacity == 0) {
        ::SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    auto* session = new Session;
    session->read_event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return session;
}

FAKE_EXPORT void WINAPI WintunEndSession(void* session) {
    auto* s = static_cast<Session*>(session);
    ::CloseHandle(s->read_event);
    delete s;
}

FAKE_EXPORT HANDLE WINAPI WintunGetReadWaitEvent(void* session) { return static_cast<Session*>(session)->read_event; }

FAKE_EXPORT BYTE* WINAPI WintunReceivePacket(void* session, DWORD* size) {
    auto* s = static_cast<Session*>(session);
    std::lock_guard lock(s->mutex);
    if (s->ring.empty()) {
        ::ResetEvent(s->read_event);
        ::SetLastError(ERROR_NO_MORE_ITEMS);
        return nullptr;
    }
    s->receiving = std::move(s->ring.front());
    s->ring.pop_front();
    *size = static_cast<DWORD>(s->receiving.size());
    return s->receiving.data();
}

FAKE_EXPORT void WINAPI WintunReleaseReceivePacket(void* session, const BYTE*) {
    auto* s = static_cast<Session*>(session);
    std::lock_guard lock(s->mutex);
    s->receiving.clear();
}

FAKE_EXPORT BYTE* WINAPI WintunAllocateSendPacket(void* session, DWORD size) {
    auto* s = static_cast<Session*>(session);
    std::lock_guard lock(s->mutex);
    s->allocated.emplace_back(size);
    return s->allocated.back().data();
}

#ifndef TAVO_FAKE_WINTUN_WITHOUT_SEND
// Sends come in allocation order: the oldest allocation goes round to the receive side.
FAKE_EXPORT void WINAPI WintunSendPacket(void* session, const BYTE*) {
    auto* s = static_cast<Session*>(session);
    std::lock_guard lock(s->mutex);
    if (s->allocated.empty()) return;
    s->ring.push_back(std::move(s->allocated.front()));
    s->allocated.pop_front();
    ::SetEvent(s->read_event);
}
#endif
