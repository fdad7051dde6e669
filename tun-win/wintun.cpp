#include "tun-win/wintun.hpp"

#include <atomic>
#include <cstdio>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/core.h>

#include "base/check.hpp"
#include "base/error.hpp"
#include "diag/log.hpp"

namespace tun_win {

// ---- errors and texts ----------------------------------------------------------------

WintunError WintunError::loader(const platform::TunLoadError& e) {
    const bool load = e.step == platform::TunLoadError::Step::Load;
    std::string t = load ? "LoadLibraryExW failed" : "GetProcAddress failed";
    if (e.code == 0) {
        t += ", but system did not report the error";
    } else {
        t += ": " + (e.system_text.empty() ? fmt::format("os error {}", e.code) : e.system_text);
    }
    // Which file and where: a user who copied wintun.dll somewhere else sees why it
    // was not taken.
    if (load) {
        t += "; wintun.dll was looked for in ";
        if (e.folders.empty()) t += "the program's folder and System32";
        for (std::size_t i = 0; i < e.folders.size(); ++i) {
            if (i > 0) t += i + 1 == e.folders.size() ? " and " : ", ";
            t += e.folders[i];
        }
    } else {
        const std::string& file = e.library_path.empty() ? std::string("wintun.dll") : e.library_path;
        t += e.entry_point.empty() ? fmt::format("; an entry point is missing from {}", file)
                                   : fmt::format("; {} has no {}", file, e.entry_point);
    }
    return WintunError(std::move(t));
}

WintunError WintunError::system(const platform::TunSysError& e) {
    return WintunError(e.code == 0 ? std::string("No error") : e.text);
}

WintunError WintunError::text(std::string message) { return WintunError(std::move(message)); }

WintunError WintunError::shutting_down() { return WintunError("Session shutting down"); }

std::string_view tun_io_error_text(TunIoError e) {
    switch (e) {
        case TunIoError::Closed: return "tun adapter closed";
    }
    return "tun adapter closed";
}

std::string_view adapter_open_outcome_text(AdapterOpenOutcome outcome) {
    switch (outcome) {
        case AdapterOpenOutcome::CreatedFresh: return "created-fresh";
        case AdapterOpenOutcome::ReusedLeftover: return "reused-leftover";
        case AdapterOpenOutcome::Created: return "created";
        case AdapterOpenOutcome::ReusedAfterCreateFailed: return "reused-after-create-failed";
    }
    return "created";
}

// ---- library and adapters --------------------------------------------------------------

std::expected<std::shared_ptr<WintunLibrary>, WintunError> WintunLibrary::load(const platform::TunDriverLoader& loader) {
    auto driver = loader();
    if (!driver) return std::unexpected(WintunError::loader(driver.error()));
    return std::make_shared<WintunLibrary>(std::move(*driver));
}

namespace {

// The driver's log goes nowhere; registering it once per process is enough, however
// many adapters are opened or created.
std::atomic<bool> g_logger_registered{false};

void register_logger_once(platform::TunDriver& driver) {
    if (!g_logger_registered.exchange(true)) driver.set_logger();
}

WintunError adapter_failure(const platform::TunAdapterFailure& failure, std::string_view no_handle_text) {
    if (const auto* ours = std::get_if<std::string>(&failure)) return WintunError::text(*ours);
    return WintunError::text(std::string(no_handle_text));
}

}  // namespace

std::expected<std::shared_ptr<WintunAdapter>, WintunError> open_adapter(const std::shared_ptr<WintunLibrary>& library,
                                                                        std::string_view name) {
    auto& driver = library->driver();
    register_logger_once(driver);
    auto handle = driver.open_adapter(name);
    if (!handle) return std::unexpected(adapter_failure(handle.error(), "WintunOpenAdapter failed"));
    // A failure below lets go of the handle, which closes the adapter again.
    const auto luid = driver.luid_for_alias(name);
    if (!luid) return std::unexpected(WintunError::system(luid.error()));
    const auto index = driver.index_for_luid(*luid);
    if (!index) return std::unexpected(WintunError::system(index.error()));
    const auto guid = driver.guid_for_luid(*luid);
    if (!guid) return std::unexpected(WintunError::system(guid.error()));
    return std::make_shared<WintunAdapter>(library, std::move(*handle), *guid, *luid, *index);
}

std::expected<std::shared_ptr<WintunAdapter>, WintunError> create_tun_adapter(
    const std::shared_ptr<WintunLibrary>& library, std::string_view name) {
    auto& driver = library->driver();
    // Every creation gets a GUID of its own.
    const platform::TunGuid guid = driver.new_guid();
    register_logger_once(driver);
    auto handle = driver.create_adapter(name, kWintunTunnelType, guid);
    if (!handle) return std::unexpected(adapter_failure(handle.error(), "Failed to create adapter"));
    const auto luid = driver.luid_for_alias(name);
    if (!luid) return std::unexpected(WintunError::system(luid.error()));
    const auto index = driver.index_for_luid(*luid);
    if (!index) return std::unexpected(WintunError::system(index.error()));
    return std::make_shared<WintunAdapter>(library, std::move(*handle), guid, *luid, *index);
}

// ---- session ----------------------------------------------------------------------------

platform::TunWait WintunSession::wait_for_packets() {
    if (!read_event_) read_event_ = session_->read_wait_event();
    return session_->wait(*read_event_, *shutdown_event_);
}

std::expected<std::shared_ptr<WintunSession>, WintunError> start_wintun_session(
    const std::shared_ptr<WintunAdapter>& adapter) {
    auto session = adapter->handle().start_session(kWintunRingCapacity);
    if (!session) return std::unexpected(WintunError::text("WintunStartSession failed"));
    // Without its shutdown event the reader's first wait would fail and end TUN input
    // without a word; the open fails instead.
    auto event = adapter->library()->driver().create_event();
    if (!event) return std::unexpected(WintunError::system(event.error()));
    return std::make_shared<WintunSession>(adapter, std::move(session), std::move(*event));
}

rt::Task<std::expected<TunPacket, TunIoError>> TunIo::recv() {
    auto guard = co_await rx.lock();
    auto packet = co_await guard->recv();
    if (!packet) co_return std::unexpected(TunIoError::Closed);
    co_return std::move(*packet);
}

TunDevice& TunDevice::operator=(TunDevice&& o) noexcept {
    if (this != &o) {
        if (session) session->signal_shutdown();
        session = std::move(o.session);
        reader = std::move(o.reader);
        writer = std::move(o.writer);
        io = std::move(o.io);
        interface_index = o.interface_index;
    }
    return *this;
}

TunDevice::~TunDevice() {
    if (session) session->signal_shutdown();
}

// ---- opening ------------------------------------------------------------------------------

std::expected<TunThread, std::string> WintunOpenHooks::start_named_thread(std::string_view name,
                                                                         std::move_only_function<void()> body) {
    try {
        std::thread t([thread_name = std::string(name), run = std::move(body)]() mutable {
            platform::set_current_thread_name(thread_name);
            run();
        });
        return TunThread(std::move(t));
    } catch (const std::system_error& e) {
        return std::unexpected(base::IoError::from_error_code(e.code()).display());
    }
}

void WintunOpenHooks::print_line(std::string_view line) {
    diag::write_line_to(stdout, fmt::format("{}\n", line));
}

void WintunOpenHooks::err_line(std::string_view line) { diag::write_line_to(stderr, fmt::format("{}\n", line)); }

namespace {

struct ObtainedAdapter {
    std::shared_ptr<WintunAdapter> adapter;
    AdapterOpenOutcome outcome;
};

std::expected<ObtainedAdapter, WintunError> obtain_adapter(const std::shared_ptr<WintunLibrary>& library,
                                                           std::string_view name, bool recreate) {
    if (recreate) {
        // Created first even when the old adapter is still there; its error is dropped.
        if (auto created = create_tun_adapter(library, name))
            return ObtainedAdapter{std::move(*created), AdapterOpenOutcome::CreatedFresh};
    } else {
        if (auto opened = open_adapter(library, name))
            return ObtainedAdapter{std::move(*opened), AdapterOpenOutcome::ReusedLeftover};
        if (auto created = create_tun_adapter(library, name))
            return ObtainedAdapter{std::move(*created), AdapterOpenOutcome::Created};
    }
    // Another process may have made it meanwhile; the last open's error is the one told.
    auto opened = open_adapter(library, name);
    if (!opened) return std::unexpected(std::move(opened.error()));
    return ObtainedAdapter{std::move(*opened), AdapterOpenOutcome::ReusedAfterCreateFailed};
}

std::string driver_version_line(platform::TunDriver& driver, std::string_view name, AdapterOpenOutcome outcome) {
    platform::TunSysError error;
    const std::uint32_t version = driver.running_driver_version(error);
    if (version != 0)
        return fmt::format("tavo-tun: wintun driver version {}.{}; adapter `{}` {}", version >> 16, version & 0xffff,
                           name, adapter_open_outcome_text(outcome));
    return fmt::format("tavo-tun: wintun driver version unavailable ({}); adapter `{}` {}",
                       WintunError::system(error).display(), name, adapter_open_outcome_text(outcome));
}

std::unexpected<std::string> failed(const WintunError& e) { return std::unexpected("wintun: " + e.display()); }
std::unexpected<std::string> failed(const std::string& system_text) {
    return std::unexpected("wintun: " + system_text);
}

}  // namespace

std::expected<TunDevice, std::string> open_wintun_adapter(const config::TunConfig& tun, bool recreate,
                                                          const WintunOpenHooks& hooks) {
    auto library = WintunLibrary::load(hooks.load);
    if (!library) return failed(library.error());
    const std::string& name = tun.interface_name;

    auto obtained = obtain_adapter(*library, name, recreate);
    if (!obtained) return failed(obtained.error());
    hooks.print(driver_version_line((*library)->driver(), name, obtained->outcome));

    auto session = start_wintun_session(obtained->adapter);
    if (!session) return failed(session.error());

    auto [from_adapter_tx, from_adapter_rx] = rt::Channel<TunPacket>::bounded(kTunChannelCapacity);
    auto [to_adapter_tx, to_adapter_rx] = rt::Channel<TunPacket>::bounded(kTunChannelCapacity);

    TunReaderLost lost = [name, err = hooks.err](const WintunError& e) {
        err(fmt::format("tavo-tun: adapter `{}` lost: {}", name, e.display()));
    };
    auto reader = hooks.start_thread(kTunReaderThreadName, [s = *session, tx = std::move(from_adapter_tx),
                                                            lost = std::move(lost)]() mutable {
        tun_reader_thread_main(std::move(s), std::move(tx), std::move(lost));
    });
    if (!reader) return failed(reader.error());

    auto writer = hooks.start_thread(kTunWriterThreadName, [s = *session, rx = std::move(to_adapter_rx)]() mutable {
        tun_writer_thread_main(std::move(s), std::move(rx));
    });
    if (!writer) {
        // The session is given up: the reader must end too, or it would keep the
        // adapter open for the rest of the process.
        (*session)->signal_shutdown();
        return failed(writer.error());
    }

    TunDevice device;
    device.interface_index = obtained->adapter->interface_index();
    device.session = std::move(*session);
    device.reader = std::move(*reader);
    device.writer = std::move(*writer);
    device.io = std::make_shared<TunIo>(std::move(to_adapter_tx), std::move(from_adapter_rx));
    return device;
}

// ---- the reader ------------------------------------------------------------------------------

void tun_reader_thread_main(std::shared_ptr<WintunSession> session, rt::Sender<TunPacket> tx, TunReaderLost lost) {
    tun_reader_loop(std::move(session), std::move(tx), lost);
}

namespace {

// Receives up to kTunReceiveTries times in a row, handing on every packet; the error that
// ends the reader, or none once the ring stayed empty that many times.
std::optional<WintunError> drain_ring(WintunSession& session, rt::Sender<TunPacket>& tx) {
    for (int empty = 0; empty < kTunReceiveTries;) {
        auto r = session.receive();
        if (auto* got = std::get_if<platform::TunReceived>(&r)) {
            // A full or closed channel drops the copy: the reader never waits on the
            // asynchronous side.
            tx.try_send(TunPacket(std::vector<std::uint8_t>(got->bytes.begin(), got->bytes.end())));
            session.release_receive(got->bytes);
            empty = 0;
        } else if (std::holds_alternative<platform::TunRingEmpty>(r)) {
            ++empty;
        } else {
            return WintunError::system(std::get<platform::TunSysError>(r));
        }
    }
    return std::nullopt;
}

}  // namespace

void tun_reader_loop(std::shared_ptr<WintunSession> session, rt::Sender<TunPacket> tx, const TunReaderLost& lost) {
    std::optional<WintunError> failed;
    for (;;) {
        failed = drain_ring(*session, tx);
        if (failed) break;
        const auto w = session->wait_for_packets();
        if (const auto* index = std::get_if<std::uint32_t>(&w)) {
            if (*index == 0) continue;
            break;  // the shutdown event: "Session shutting down"
        }
        if (const auto* wait_failed = std::get_if<platform::TunWaitFailed>(&w)) {
            failed = WintunError::system(wait_failed->error);
            break;
        }
        TAVO_CHECK(false, "an unlimited wait on two events returned neither nor a failure");
    }
    // An adapter that was deleted or broke under a running client is told before the
    // pump sees the end, which it takes for an ordinary one. Our own shutdown is not,
    // even when the ring fails before the reader has seen its event (a released adapter
    // that had vanished).
    if (failed && lost && !session->shutting_down()) lost(*failed);
    // Letting go of the sender closes the receive channel for the pump once it is
    // drained; the session share goes with it.
    tx.reset();
    session.reset();
}

// ---- the writer ------------------------------------------------------------------------------

namespace {

void write_packet(WintunSession& session, const TunPacket& packet) {
    // The ring takes at most 65535 bytes per packet; a longer one is never cut to fit.
    if (packet.size() > 0xffff) return;
    auto room = session.allocate_send(static_cast<std::uint16_t>(packet.size()));
    if (!room) return;  // no room in the ring: this packet only is lost
    const auto bytes = packet.bytes();
    std::copy(bytes.begin(), bytes.end(), room->begin());
    session.send(*room);
}

}  // namespace

rt::Task<void> tun_writer_loop(std::shared_ptr<WintunSession> session, rt::Receiver<TunPacket> rx) {
    while (auto packet = co_await rx.recv()) {
        write_packet(*session, *packet);
        for (std::size_t n = 1; n < kTunWriteBatch; ++n) {
            auto more = rx.try_recv();
            if (!more) break;
            write_packet(*session, *more);
        }
        // Let the rest of this runtime run before the next batch.
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    rx.close();
    session.reset();
}

void tun_writer_thread_main(std::shared_ptr<WintunSession> session, rt::Receiver<TunPacket> rx) {
    std::optional<rt::LocalRuntime> runtime;
    try {
        runtime.emplace();
    } catch (...) {
        // Without a runtime the thread ends at once; letting go of the receiver closes
        // the transmit channel for every sender.
        return;
    }
    runtime->block_on(tun_writer_loop(std::move(session), std::move(rx)));
}

}  // namespace tun_win
