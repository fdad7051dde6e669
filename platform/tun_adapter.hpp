#pragma once
// The layer-3 TUN adapter: the driver library, adapters of a given name, and the packet
// session on one adapter with its receive and send sides.
//
// Windows loads wintun.dll at run time (from the application's directory and System32
// only) and resolves its fourteen entry points; adapter identities come from the IP
// Helper conversions. Here the same operations run over /dev/net/tun: an adapter is a
// persistent TUN device (IFF_TUN | IFF_NO_PI, so an earlier run's device can be opened
// again), the session's reads are non-blocking, its read-wait event is the device
// itself and a shutdown event is an eventfd.
//
// The callers hold the order of the calls (open or create, then a session, then the
// reader and the writer threads); this layer only makes each call and reports what the
// system said.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// An error the system reported for a call: its code (GetLastError's, or errno here;
// 0 when the system gave none) and the system's text for it.
struct TunSysError {
    std::uint32_t code = 0;
    std::string text;
};

// Why loading the driver library failed; `code` is 0 when the system reported no error.
struct TunLoadError {
    enum class Step { Load, Resolve };  // LoadLibraryExW, GetProcAddress
    Step step = Step::Load;
    std::uint32_t code = 0;
    // The system's text for `code` with "(os error N)"; empty when there is none.
    std::string system_text;
    // Load: the folders the library was looked for in, in search order.
    std::vector<std::string> folders;
    // Resolve: the library file that was loaded and the first entry point it lacks.
    std::string library_path;
    std::string entry_point;
};

// Why an adapter could not be opened or created: the driver gave no handle (its own
// error is not kept), or a text of ours, such as a name the system would misread.
struct TunNoHandle {};
using TunAdapterFailure = std::variant<TunNoHandle, std::string>;

using TunGuid = std::array<std::uint8_t, 16>;

// An auto-reset event, not signalled when created. Signalling wakes one wait and is
// then spent.
class TunEvent {
public:
    virtual ~TunEvent() = default;
    virtual void signal() = 0;
};

// What a session's packet receive gave.
struct TunReceived {
    std::span<const std::uint8_t> bytes;  // valid until release_receive()
};
struct TunRingEmpty {};  // ERROR_NO_MORE_ITEMS: nothing to read now
using TunReceive = std::variant<TunReceived, TunRingEmpty, TunSysError>;

// The read-wait event of a session, as the session hands it out: a Windows event
// handle, a descriptor here.
using TunReadEvent = std::intptr_t;

// The result of waiting on the read-wait event and a shutdown event: the index of the
// signalled one (0 or 1), a failed wait, or any other value the system returned.
struct TunWaitFailed {
    TunSysError error;
};
struct TunWaitOther {
    std::uint32_t value = 0;
};
using TunWait = std::variant<std::uint32_t, TunWaitFailed, TunWaitOther>;

// A packet session on one adapter. The receive side (receive, release_receive,
// read_wait_event, wait) is used by one thread and the send side (allocate_send, send)
// by another; no call of one side touches the other's state. Destroying the session
// ends it.
class TunSession {
public:
    virtual ~TunSession() = default;

    // The next packet of the ring, an empty ring, or the system's error.
    virtual TunReceive receive() = 0;
    // Gives back the packet of the last receive; every received packet is given back
    // before the next receive.
    virtual void release_receive(std::span<const std::uint8_t> packet) = 0;
    // The event that is signalled when packets are ready to be received.
    virtual TunReadEvent read_wait_event() = 0;
    // Waits without a time limit until `read_event` (0) or `shutdown` (1) is signalled.
    virtual TunWait wait(TunReadEvent read_event, TunEvent& shutdown) = 0;

    // Room for one packet of `size` bytes to send, or the system's error (a full ring);
    // every allocation is sent, in the order of allocation.
    virtual std::expected<std::span<std::uint8_t>, TunSysError> allocate_send(std::uint16_t size) = 0;
    virtual void send(std::span<std::uint8_t> packet) = 0;
};

// An open adapter. Destroying it closes the adapter handle.
class TunAdapterHandle {
public:
    virtual ~TunAdapterHandle() = default;
    // Starts a session with a ring of `capacity` bytes; none when the driver refused.
    virtual std::unique_ptr<TunSession> start_session(std::uint32_t capacity) = 0;
};

// The loaded driver library. Destroying it unloads the library; every adapter and
// session made through it must be gone by then.
class TunDriver {
public:
    virtual ~TunDriver() = default;

    // Registers the driver's log callback, which discards every message.
    virtual void set_logger() = 0;
    virtual std::expected<std::unique_ptr<TunAdapterHandle>, TunAdapterFailure> open_adapter(
        std::string_view name) = 0;
    virtual std::expected<std::unique_ptr<TunAdapterHandle>, TunAdapterFailure> create_adapter(
        std::string_view name, std::string_view tunnel_type, const TunGuid& guid) = 0;
    // The running driver's version (upper 16 bits major, lower 16 bits minor), or 0
    // together with the system's error.
    virtual std::uint32_t running_driver_version(TunSysError& error) = 0;

    // The interface conversions: an interface alias to its LUID, a LUID to the
    // interface index and to the interface GUID.
    virtual std::expected<std::uint64_t, TunSysError> luid_for_alias(std::string_view alias) = 0;
    virtual std::expected<std::uint32_t, TunSysError> index_for_luid(std::uint64_t luid) = 0;
    virtual std::expected<TunGuid, TunSysError> guid_for_luid(std::uint64_t luid) = 0;

    // A fresh random GUID for a new adapter.
    virtual TunGuid new_guid() = 0;
    // A new auto-reset shutdown event, not signalled.
    virtual std::expected<std::unique_ptr<TunEvent>, TunSysError> create_event() = 0;
};

// Loads the system's driver library.
std::expected<std::shared_ptr<TunDriver>, TunLoadError> load_tun_driver();

// The way callers load a driver, so tests can hand in another.
using TunDriverLoader = std::function<std::expected<std::shared_ptr<TunDriver>, TunLoadError>()>;

// Names the calling thread as the system's thread lists show it.
void set_current_thread_name(std::string_view name);

#ifndef _WIN32
// Why `name` cannot name a TUN device here, or empty when it can: an empty name, one
// longer than 15 bytes, or one holding '%', '/', ':' or white space.
std::string tun_device_name_problem(std::string_view name);
#endif

}  // namespace platform
