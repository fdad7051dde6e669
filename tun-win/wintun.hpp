#pragma once
// The TUN adapter of TUN mode: loading the driver library, opening or creating the
// adapter of the configured name, its packet session, and the two threads that move
// packets between the session and the asynchronous side.
//
//   auto device = open_wintun_adapter(config.tun, /*recreate=*/false);
//   if (!device) fail(device.error());            // "wintun: ..."
//   device->io->tx ... packets to the adapter      (the writer thread "tavo-wintun-tx")
//   device->io->recv() ... packets from it         (the reader thread "tavo-wintun-rx")
//
// Ownership: the library is shared by its adapters, an adapter by its session, and the
// session by the TunDevice, the reader thread and the writer thread; each closes when
// its last holder lets go. The writer lets go once every sender of the transmit channel
// is gone and the queue is written out; the reader lets go when a receive or a wait
// fails or the session's shutdown event is signalled.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include "config/records.hpp"
#include "platform/tun_adapter.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/sync.hpp"
#include "tun-win/packet.hpp"
#include "tun-win/packet_channel.hpp"

namespace tun_win {

inline constexpr std::uint32_t kWintunRingCapacity = 67108864;  // 64 MiB
inline constexpr std::size_t kTunChannelCapacity = 32768;       // packets, each way
inline constexpr std::string_view kWintunTunnelType = "Korvane";
inline constexpr std::string_view kTunReaderThreadName = "tavo-wintun-rx";
inline constexpr std::string_view kTunWriterThreadName = "tavo-wintun-tx";
// Receive attempts in a row before the reader waits on the read event.
inline constexpr int kTunReceiveTries = 5;
// Packets the writer writes per wake-up: one waited for, the rest already queued.
inline constexpr std::size_t kTunWriteBatch = 256;

// The error of the library, adapter and session operations.
class WintunError {
public:
    // The library could not be loaded or an entry point is missing: "LoadLibraryExW
    // failed" or "GetProcAddress failed", then the system's text and code (or ", but
    // system did not report the error"), then wintun.dll and the folders it was looked
    // for in, or the loaded file and the entry point it lacks.
    static WintunError loader(const platform::TunLoadError& e);
    // The system's error for a failed call; code 0 reads "No error".
    static WintunError system(const platform::TunSysError& e);
    // A fixed text: "WintunOpenAdapter failed", "Failed to create adapter",
    // "WintunStartSession failed", or a text of the platform layer.
    static WintunError text(std::string message);
    // The session's shutdown event was signalled.
    static WintunError shutting_down();

    const std::string& display() const { return text_; }

private:
    explicit WintunError(std::string t) : text_(std::move(t)) {}
    std::string text_;
};

// The error of the TUN packet path: the receive channel is closed and empty.
enum class TunIoError { Closed };
// "tun adapter closed"
std::string_view tun_io_error_text(TunIoError e);

// How the adapter was obtained; only ever printed.
enum class AdapterOpenOutcome { CreatedFresh, ReusedLeftover, Created, ReusedAfterCreateFailed };
// "created-fresh", "reused-leftover", "created", "reused-after-create-failed"
std::string_view adapter_open_outcome_text(AdapterOpenOutcome outcome);

// The loaded driver library, shared by every adapter opened through it.
class WintunLibrary {
public:
    static std::expected<std::shared_ptr<WintunLibrary>, WintunError> load(const platform::TunDriverLoader& loader);

    explicit WintunLibrary(std::shared_ptr<platform::TunDriver> driver) : driver_(std::move(driver)) {}
    platform::TunDriver& driver() const { return *driver_; }

private:
    std::shared_ptr<platform::TunDriver> driver_;
};

// An open adapter; closed when its last holder lets go.
class WintunAdapter {
public:
    WintunAdapter(std::shared_ptr<WintunLibrary> library, std::unique_ptr<platform::TunAdapterHandle> handle,
                  platform::TunGuid guid, std::uint64_t luid, std::uint32_t index)
        : library_(std::move(library)), handle_(std::move(handle)), guid_(guid), luid_(luid), index_(index) {}

    platform::TunAdapterHandle& handle() const { return *handle_; }
    const std::shared_ptr<WintunLibrary>& library() const { return library_; }
    const platform::TunGuid& guid() const { return guid_; }
    std::uint64_t luid() const { return luid_; }
    std::uint32_t interface_index() const { return index_; }

private:
    // Declared first, so released last: the handle is closed while the library is loaded.
    std::shared_ptr<WintunLibrary> library_;
    std::unique_ptr<platform::TunAdapterHandle> handle_;
    platform::TunGuid guid_;
    std::uint64_t luid_;
    std::uint32_t index_;
};

// Opens the adapter `name` (WintunOpenAdapter), then reads its LUID, interface index and
// GUID. Registers the driver's logger first if no open or create of this process has.
std::expected<std::shared_ptr<WintunAdapter>, WintunError> open_adapter(const std::shared_ptr<WintunLibrary>& library,
                                                                        std::string_view name);

// Creates an adapter `name` of tunnel type "Korvane" with a fresh GUID, then reads its
// LUID and interface index. Registers the logger as open_adapter does.
std::expected<std::shared_ptr<WintunAdapter>, WintunError> create_tun_adapter(
    const std::shared_ptr<WintunLibrary>& library, std::string_view name);

// A packet session on an adapter. The receive side is used by the reader thread only and
// the send side by the writer thread only; neither takes a lock.
class WintunSession {
public:
    WintunSession(std::shared_ptr<WintunAdapter> adapter, std::unique_ptr<platform::TunSession> session,
                  std::unique_ptr<platform::TunEvent> shutdown_event)
        : adapter_(std::move(adapter)), session_(std::move(session)), shutdown_event_(std::move(shutdown_event)) {}
    WintunSession(const WintunSession&) = delete;
    WintunSession& operator=(const WintunSession&) = delete;

    const std::shared_ptr<WintunAdapter>& adapter() const { return adapter_; }

    // Receive side.
    platform::TunReceive receive() { return session_->receive(); }
    void release_receive(std::span<const std::uint8_t> packet) { session_->release_receive(packet); }
    // Waits on the read event (taken from the session at the first wait and kept) and
    // the shutdown event.
    platform::TunWait wait_for_packets();

    // Send side.
    std::expected<std::span<std::uint8_t>, platform::TunSysError> allocate_send(std::uint16_t size) {
        return session_->allocate_send(size);
    }
    void send(std::span<std::uint8_t> packet) { session_->send(packet); }

    // Wakes the reader's wait with "shut down": the reader ends and lets go.
    void signal_shutdown() {
        shutting_down_.store(true, std::memory_order_release);
        shutdown_event_->signal();
    }
    // Whether signal_shutdown() was called: a receive that fails after it is part of our
    // own shutdown, not the adapter's loss.
    bool shutting_down() const { return shutting_down_.load(std::memory_order_acquire); }

private:
    // Released in reverse: the shutdown event is closed, then the session ended, then
    // the adapter let go.
    std::shared_ptr<WintunAdapter> adapter_;
    std::unique_ptr<platform::TunSession> session_;
    std::unique_ptr<platform::TunEvent> shutdown_event_;
    std::optional<platform::TunReadEvent> read_event_;  // the reader's
    std::atomic<bool> shutting_down_{false};
};

// Starts a session with the 64 MiB ring on `adapter` and creates its shutdown event.
std::expected<std::shared_ptr<WintunSession>, WintunError> start_wintun_session(
    const std::shared_ptr<WintunAdapter>& adapter);

// The packet channels between the adapter and the asynchronous side.
struct TunIo {
    TunIo(PacketSender transmit, rt::Receiver<TunPacket> receive) : tx(std::move(transmit)), rx(std::move(receive)) {}

    // Packets for the adapter; clone it freely. Senders wait while it is full.
    PacketSender tx;
    // Packets from the adapter; whoever receives holds the lock around the receive.
    rt::AsyncMutex<rt::Receiver<TunPacket>> rx;

    // The next packet from the adapter, or Closed once the reader has ended and the
    // channel is drained. Throws the abort exception if the task is cancelled.
    rt::Task<std::expected<TunPacket, TunIoError>> recv();
};

// A thread that nobody joins: letting go of the handle detaches it.
class TunThread {
public:
    TunThread() = default;
    explicit TunThread(std::thread t) : t_(std::move(t)) {}
    TunThread(TunThread&&) noexcept = default;
    TunThread& operator=(TunThread&& o) noexcept {
        if (this != &o) {
            detach();
            t_ = std::move(o.t_);
        }
        return *this;
    }
    ~TunThread() { detach(); }

private:
    void detach() {
        if (t_.joinable()) t_.detach();
    }
    std::thread t_;
};

// An open adapter with its session, threads and channels. Letting go of a device that
// still holds its session signals the session's shutdown event, so the reader ends and
// the adapter closes once the writer has written out its queue; take `session` out of
// the device to keep them running.
struct TunDevice {
    std::shared_ptr<WintunSession> session;
    TunThread reader;
    TunThread writer;
    std::shared_ptr<TunIo> io;  // shared with the packet pump and the UDP flows
    std::uint32_t interface_index = 0;

    TunDevice() = default;
    TunDevice(TunDevice&&) noexcept = default;
    TunDevice& operator=(TunDevice&& o) noexcept;
    ~TunDevice();
};

// What open_wintun_adapter uses of the system; tests replace parts.
struct WintunOpenHooks {
    platform::TunDriverLoader load = platform::load_tun_driver;
    // Starts a thread called `name` that runs `body`, or gives the system's error text.
    std::function<std::expected<TunThread, std::string>(std::string_view name, std::move_only_function<void()> body)>
        start_thread = start_named_thread;
    // One line for standard output, given without its line end.
    std::function<void(std::string_view line)> print = print_line;
    // One line for standard error, given without its line end: the reader's word that
    // the adapter was lost.
    std::function<void(std::string_view line)> err = err_line;

    static std::expected<TunThread, std::string> start_named_thread(std::string_view name,
                                                                   std::move_only_function<void()> body);
    static void print_line(std::string_view line);
    static void err_line(std::string_view line);
};

// Brings the adapter `tun.interface_name` up: loads the library, opens or creates the
// adapter (`recreate`: create first, for the one re-creation after route setup found the
// adapter missing), prints the driver version line, starts the session, the channels and
// both threads. Blocks the caller while it talks to the driver. Every error text begins
// "wintun: "; nothing is printed on failure. When the reader later ends on a failed
// receive or wait (the adapter was deleted or broke), not on the session's shutdown
// event, it writes "tavo-tun: adapter `{}` lost: {}" through `hooks.err`.
std::expected<TunDevice, std::string> open_wintun_adapter(const config::TunConfig& tun, bool recreate,
                                                          const WintunOpenHooks& hooks = {});

// Told the error that ended the reader: a failed receive or wait, never the shutdown
// event. Runs on the reader's thread before the receive channel closes.
using TunReaderLost = std::function<void(const WintunError& error)>;

// The reader thread's body: runs the loop, then lets go of the session and the sender.
void tun_reader_thread_main(std::shared_ptr<WintunSession> session, rt::Sender<TunPacket> tx,
                            TunReaderLost lost = {});
// Moves packets from the session into the receive channel without ever waiting for room
// (a full or closed channel drops the packet) until a receive or a wait fails or the
// shutdown event is signalled.
void tun_reader_loop(std::shared_ptr<WintunSession> session, rt::Sender<TunPacket> tx,
                     const TunReaderLost& lost = {});

// The writer thread's body: runs the loop on a single-threaded runtime of its own.
void tun_writer_thread_main(std::shared_ptr<WintunSession> session, rt::Receiver<TunPacket> rx);
// Writes the transmit channel's packets to the session, up to 256 per wake-up, until
// the channel is closed and drained. A packet larger than 65535 bytes, or one the ring
// has no room for, is dropped alone.
rt::Task<void> tun_writer_loop(std::shared_ptr<WintunSession> session, rt::Receiver<TunPacket> rx);

}  // namespace tun_win
