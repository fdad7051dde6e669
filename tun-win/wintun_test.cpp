// The adapter operation and the reader and writer threads over the in-memory adapter
// system: outcomes and texts of opening, what is released when, and how packets move.

#include "tun-win/wintun.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/memory_tun.hpp"
#include "rt/testing/helpers.hpp"

namespace tun_win {
namespace {

using platform::TunLoadError;
using platform::TunSysError;
using platform::testing::MemoryTun;
using platform::testing::MemoryTunCounters;
using platform::testing::MemoryTunScript;
using namespace std::chrono_literals;

// The default name is the one the scripts list under adapters, so a plain tun_named() meets the
// adapter a script left over.
config::TunConfig tun_named(std::string name = "Korvane") {
    config::TunConfig tun;
    tun.enabled = true;
    tun.interface_name = std::move(name);
    return tun;
}

// Hooks over `tun` that record printed lines and started threads.
struct Recorder {
    std::vector<std::string> lines;
    std::vector<std::string> threads;
    // Empty by default, which matches neither thread name, so both threads start.
    std::string failing_thread;  // a thread of this name fails to start
    std::string thread_error = "Resource temporarily unavailable (os error 11)";

    // The hooks capture this, so the Recorder must outlive them. Only the loader is replaced by
    // the in-memory system; threads are real ones, started by start_named_thread, so the loops run
    // as they would over a driver.
    WintunOpenHooks hooks(const std::shared_ptr<MemoryTun>& tun) {
        WintunOpenHooks h;
        h.load = tun->loader();
        h.print = [this](std::string_view line) { lines.emplace_back(line); };
        h.start_thread = [this](std::string_view name, std::move_only_function<void()> body)
            -> std::expected<TunThread, std::string> {
            // Checked before the name is recorded, so threads lists just the starts that were let
            // through.
            if (name == failing_thread) return std::unexpected(thread_error);
            threads.emplace_back(name);
            return WintunOpenHooks::start_named_thread(name, std::move(body));
        };
        return h;
    }
};

// Every session and adapter of `tun` has been let go.
bool all_released(const MemoryTun& tun) {
    // This has to wait, not read the counters once, because the reader and writer threads drop
    // their shares of the session some time after the device has gone. Failed opens and creates
    // have nothing to close, so the sum takes the successful ones: one good open after a failed
    // create asks for 1 close.
    return tun.wait_until([](const MemoryTunCounters& c, std::size_t) {
        return c.sessions_ended == c.sessions_started && c.adapters_closed == c.opens_ok + c.creates_ok;
    });
}

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t fill) { return std::vector<std::uint8_t>(n, fill); }

// ---- opening -----------------------------------------------------------------------------

struct OutcomeCase {
    const char* label;
    MemoryTunScript script;
    bool recreate;
    const char* outcome;
    // Calls attempted, including those that failed.
    int opens;
    int creates;
};

// Without recreate the order is open, create, open again; with it, create comes first and open is
// the fallback. In the third case the first open is made to fail, the create fails too and the
// second open works, which gives 2 opens and 1 create. In the fourth the create works at once, so
// no open is tried although the adapter exists.
TEST(WintunOpen, OutcomeFollowsWhatExistedAndWhatWorked) {
    const OutcomeCase cases[] = {
        {"left over from an earlier run", {.adapters = {"Korvane"}}, false, "reused-leftover", 1, 0},
        {"none yet", {}, false, "created", 1, 1},
        {"open and create fail, a second open works",
         {.adapters = {"Korvane"}, .failing_opens = 1, .create_fails = true},
         false,
         "reused-after-create-failed",
         2,
         1},
        {"re-create while the old one exists", {.adapters = {"Korvane"}}, true, "created-fresh", 0, 1},
        {"re-create fails, the open works",
         {.adapters = {"Korvane"}, .create_fails = true},
         true,
         "reused-after-create-failed",
         1,
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto tun = MemoryTun::make(c.script);
        Recorder rec;
        {
            // The device lives in an inner scope so that it is gone before all_released is asked;
            // while it lives it keeps the session going and the counts would not balance.
            auto device = open_wintun_adapter(tun_named(), c.recreate, rec.hooks(tun));
            ASSERT_TRUE(device) << device.error();
            EXPECT_EQ(device->interface_index, 17u);
            ASSERT_EQ(rec.lines.size(), 1u);
            EXPECT_EQ(rec.lines[0], std::string("tavo-tun: wintun driver version 0.14; adapter `Korvane` ") + c.outcome);
            // The order matters: the reader is started before the writer, which the tests with a
            // failing thread build on.
            EXPECT_EQ(rec.threads, (std::vector<std::string>{"tavo-wintun-rx", "tavo-wintun-tx"}));
            const auto n = tun->counters();
            EXPECT_EQ(n.opens, c.opens);
            EXPECT_EQ(n.creates, c.creates);
            // In the case without a create this list is empty and the loop checks nothing.
            for (const auto& type : n.create_tunnel_types) EXPECT_EQ(type, "Korvane");
        }
        EXPECT_TRUE(all_released(*tun));
    }
}

TEST(WintunOpen, EveryCreationGetsAGuidOfItsOwn) {
    auto tun = MemoryTun::make({});
    Recorder rec;
    {
        // No adapter exists yet, so this open ends in a creation.
        auto first = open_wintun_adapter(tun_named(), false, rec.hooks(tun));
        ASSERT_TRUE(first) << first.error();
    }
    {
        // Asking for re-creation skips the open, so this call creates as well and there are two
        // GUIDs to compare.
        auto second = open_wintun_adapter(tun_named(), true, rec.hooks(tun));
        ASSERT_TRUE(second) << second.error();
    }
    const auto guids = tun->counters().create_guids;
    ASSERT_EQ(guids.size(), 2u);
    EXPECT_NE(guids[0], guids[1]);
    EXPECT_TRUE(all_released(*tun));
}

struct FailureCase {
    const char* label;
    MemoryTunScript script;
    bool recreate;
    // The whole error text, prefix included; it is compared exactly.
    const char* text;
};

TEST(WintunOpen, FailuresAreOneWintunTextAndReleaseWhatWasBuilt) {
    // One error serves the alias, index and GUID cases, since each passes on the system's text
    // alone, without naming the call that failed.
    const TunSysError not_found{1168, "Element not found. (os error 1168)"};
    // The load step picks the function named, LoadLibraryExW or GetProcAddress. The system's text
    // follows; with a code but no text it becomes "os error 193", and with code 0 the message says
    // that no error was reported. Folders are joined as "A and B" or "A, B and C", and an empty
    // list gives the general wording. When open and create both fail, the message names
    // WintunOpenAdapter, because an open is the last thing tried.
    const FailureCase cases[] = {
        {"library missing",
         {.load_failure = TunLoadError{TunLoadError::Step::Load, 126,
                                       "The specified module could not be found. (os error 126)",
                                       {"C:\\Program Files\\Korvane", "C:\\Windows\\system32"}}},
         false,
         "wintun: LoadLibraryExW failed: The specified module could not be found. (os error 126); wintun.dll was "
         "looked for in C:\\Program Files\\Korvane and C:\\Windows\\system32"},
        {"library missing, no text for the code", {.load_failure = TunLoadError{TunLoadError::Step::Load, 193}},
         false,
         "wintun: LoadLibraryExW failed: os error 193; wintun.dll was looked for in the program's folder and "
         "System32"},
        {"library missing, no code",
         {.load_failure = TunLoadError{TunLoadError::Step::Load, 0, "", {"C:\\a", "C:\\b", "C:\\c"}}}, false,
         "wintun: LoadLibraryExW failed, but system did not report the error; wintun.dll was looked for in C:\\a, "
         "C:\\b and C:\\c"},
        {"entry point missing",
         {.load_failure = TunLoadError{TunLoadError::Step::Resolve, 127,
                                       "The specified procedure could not be found. (os error 127)",
                                       {},
                                       "C:\\Program Files\\Korvane\\wintun.dll",
                                       "WintunSendPacket"}},
         false,
         "wintun: GetProcAddress failed: The specified procedure could not be found. (os error 127); "
         "C:\\Program Files\\Korvane\\wintun.dll has no WintunSendPacket"},
        {"entry point missing, no code", {.load_failure = TunLoadError{TunLoadError::Step::Resolve, 0}}, false,
         "wintun: GetProcAddress failed, but system did not report the error; an entry point is missing from "
         "wintun.dll"},
        {"no adapter and create fails", {.create_fails = true}, false, "wintun: WintunOpenAdapter failed"},
        {"re-create and open both fail", {.create_fails = true}, true, "wintun: WintunOpenAdapter failed"},
        {"alias unknown", {.adapters = {"Korvane"}, .alias_error = not_found}, false,
         "wintun: Element not found. (os error 1168)"},
        {"index unknown", {.adapters = {"Korvane"}, .index_error = not_found}, false,
         "wintun: Element not found. (os error 1168)"},
        {"GUID unknown", {.adapters = {"Korvane"}, .create_fails = true, .guid_error = not_found}, false,
         "wintun: Element not found. (os error 1168)"},
        {"created, alias unknown", {.alias_error = not_found}, false, "wintun: Element not found. (os error 1168)"},
        {"session refused", {.adapters = {"Korvane"}, .session_fails = true}, false,
         "wintun: WintunStartSession failed"},
        {"no shutdown event",
         {.adapters = {"Korvane"}, .event_error = TunSysError{8, "Not enough memory resources. (os error 8)"}},
         false,
         "wintun: Not enough memory resources. (os error 8)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto tun = MemoryTun::make(c.script);
        Recorder rec;
        auto device = open_wintun_adapter(tun_named(), c.recreate, rec.hooks(tun));
        ASSERT_FALSE(device);
        EXPECT_EQ(device.error(), c.text);
        // The search starts at offset 1 to pass over the prefix at the front; another hit would
        // mean that it was added twice on the way up.
        EXPECT_EQ(device.error().find("wintun: ", 1), std::string::npos);
        // Threads are started last, after the session and its shutdown event, so none of these
        // failures may leave one running.
        EXPECT_TRUE(rec.threads.empty());
        // Whatever was opened, created or started is closed again, and the library
        // unloaded.
        const auto n = tun->counters();
        // The counters can be read at once here: with no thread started, nothing else holds a
        // share, and all is released by the time the open returns.
        EXPECT_EQ(n.adapters_closed, n.opens_ok + n.creates_ok);
        EXPECT_EQ(n.sessions_ended, n.sessions_started);
        EXPECT_EQ(n.unloads, n.loads);
    }
}

TEST(WintunOpen, DriverVersionLine) {
    // The high 16 bits are the major number and the low 16 the minor: 0x00010002 reads as 1.2 and
    // 0x0000000e as 0.14. Version 0 means that it could not be read, and the error's text is shown
    // instead, or "No error" when the error is empty as well.
    const struct {
        std::uint32_t version;
        TunSysError error;
        const char* line;
    } cases[] = {
        {0x0000000e, {}, "tavo-tun: wintun driver version 0.14; adapter `Korvane` reused-leftover"},
        {0x00010002, {}, "tavo-tun: wintun driver version 1.2; adapter `Korvane` reused-leftover"},
        {0xffffffff, {}, "tavo-tun: wintun driver version 65535.65535; adapter `Korvane` reused-leftover"},
        {0, {}, "tavo-tun: wintun driver version unavailable (No error); adapter `Korvane` reused-leftover"},
        {0,
         {1062, "The service has not been started. (os error 1062)"},
         "tavo-tun: wintun driver version unavailable (The service has not been started. (os error 1062)); "
         "adapter `Korvane` reused-leftover"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        auto tun = MemoryTun::make({.adapters = {"Korvane"}, .driver_version = c.version, .version_error = c.error});
        Recorder rec;
        {
            // An unreadable version changes the line only: the device still works.
            auto device = open_wintun_adapter(tun_named(), false, rec.hooks(tun));
            ASSERT_TRUE(device) << device.error();
            EXPECT_EQ(rec.lines, std::vector<std::string>{c.line});
        }
        EXPECT_TRUE(all_released(*tun));
    }
}

TEST(WintunOpen, LoggerIsRegisteredOncePerProcess) {
    Recorder rec;
    // Each round uses a new in-memory system, but the registration count belongs to the process.
    // Three opens, one of them a re-creation, must still leave it at 1, whichever tests ran
    // earlier in the same process.
    for (const bool recreate : {false, true, false}) {
        auto tun = MemoryTun::make({});
        {
            auto device = open_wintun_adapter(tun_named(), recreate, rec.hooks(tun));
            ASSERT_TRUE(device) << device.error();
        }
        EXPECT_TRUE(all_released(*tun));
    }
    EXPECT_EQ(MemoryTun::process_logger_registrations(), 1);
}

// ---- giving a session up ------------------------------------------------------------------

TEST(WintunOpen, ReleasedDeviceEndsItsReaderAndClosesTheAdapterOnce) {
    auto tun = MemoryTun::make({.adapters = {"Korvane"}});
    Recorder rec;
    std::shared_ptr<TunIo> io;
    {
        auto device = open_wintun_adapter(tun_named(), false, rec.hooks(tun));
        ASSERT_TRUE(device) << device.error();
        // This share of io outlives the device and keeps a sender alive, which separates the two
        // ends: the reader stops with the device, the writer does not.
        io = device->io;
    }
    // The reader has ended: the receive channel reports the end.
    rt::LocalRuntime runtime;
    // This returns once the reader has dropped its sender, so it also serves as the wait for the
    // reader's end.
    const auto end = runtime.block_on(io->recv());
    ASSERT_FALSE(end);
    EXPECT_EQ(tun_io_error_text(end.error()), "tun adapter closed");
    EXPECT_EQ(tun->counters().shutdown_signals, 1);
    // The writer still holds the session while a sender lives; it still writes.
    ASSERT_EQ(io->tx.try_send(TunPacket(bytes_of(20, 1))), rt::SendResult::Ok);
    // The writer runs on its own thread, so the packet shows up some time after try_send has
    // returned.
    EXPECT_TRUE(tun->wait_until([](const MemoryTunCounters&, std::size_t sent) { return sent == 1; }));
    // The reader's share is gone, but the writer's alone still keeps the adapter open.
    EXPECT_EQ(tun->counters().adapters_closed, 0);
    // The last sender goes here. The writer finds its channel finished, ends and drops the last
    // share of the session, which closes the adapter.
    io.reset();
    EXPECT_TRUE(all_released(*tun));
    const auto n = tun->counters();
    EXPECT_EQ(n.adapters_closed, 1);
    EXPECT_EQ(n.sessions_ended, 1);
}

TEST(WintunOpen, ReCreationAfterReleaseLeavesOnlyTheNewSession) {
    auto tun = MemoryTun::make({.adapters = {"Korvane"}});
    Recorder rec;
    auto device = open_wintun_adapter(tun_named(), false, rec.hooks(tun));
    ASSERT_TRUE(device) << device.error();
    // As start-up does when route setup finds the adapter missing.
    *device = TunDevice();
    // The old adapter closes only after both threads have let go, on their own time. Without this
    // wait the counts below could still include the first session.
    EXPECT_TRUE(tun->wait_until([](const MemoryTunCounters& c, std::size_t) { return c.adapters_closed == 1; }));
    auto again = open_wintun_adapter(tun_named(), true, rec.hooks(tun));
    ASSERT_TRUE(again) << again.error();
    // The first open printed a line too, so the last one is looked at.
    EXPECT_EQ(rec.lines.back(), "tavo-tun: wintun driver version 0.14; adapter `Korvane` created-fresh");
    const auto n = tun->counters();
    // Two sessions were started and one has ended, which leaves the new one running.
    EXPECT_EQ(n.sessions_started - n.sessions_ended, 1);
    EXPECT_EQ(n.adapters_closed, 1);
    *again = TunDevice();
    EXPECT_TRUE(all_released(*tun));
}

TEST(WintunOpen, WriterThatCannotStartEndsTheStartedReader) {
    auto tun = MemoryTun::make({.adapters = {"Korvane"}});
    Recorder rec;
    // The reader is already running and holds the session when the writer fails to start. The open
    // must signal shutdown itself, or the reader would wait on and the adapter would stay open.
    rec.failing_thread = "tavo-wintun-tx";
    auto device = open_wintun_adapter(tun_named(), false, rec.hooks(tun));
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), "wintun: Resource temporarily unavailable (os error 11)");
    EXPECT_EQ(rec.threads, std::vector<std::string>{"tavo-wintun-rx"});
    // The open may return before the reader has finished, so the counters are read only after this
    // wait.
    EXPECT_TRUE(all_released(*tun));
    const auto n = tun->counters();
    EXPECT_EQ(n.shutdown_signals, 1);
    EXPECT_EQ(n.adapters_closed, 1);
    EXPECT_EQ(n.sessions_ended, 1);
}

TEST(WintunOpen, ReaderThatCannotStartFailsTheOpen) {
    auto tun = MemoryTun::make({.adapters = {"Korvane"}});
    Recorder rec;
    // The reader is the first thread started, so its failure leaves none running, and the counters
    // below need no wait.
    rec.failing_thread = "tavo-wintun-rx";
    auto device = open_wintun_adapter(tun_named(), false, rec.hooks(tun));
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error(), "wintun: Resource temporarily unavailable (os error 11)");
    EXPECT_TRUE(rec.threads.empty());
    const auto n = tun->counters();
    EXPECT_EQ(n.adapters_closed, 1);
    EXPECT_EQ(n.sessions_ended, 1);
}

// ---- the reader ----------------------------------------------------------------------------

// A session over `tun` without threads, for driving a loop directly.
std::shared_ptr<WintunSession> bare_session(const std::shared_ptr<MemoryTun>& tun) {
    auto library = WintunLibrary::load(tun->loader());
    EXPECT_TRUE(library);
    // The adapter is created here, so scripts for these tests need not list one.
    auto adapter = create_tun_adapter(*library, "Korvane");
    EXPECT_TRUE(adapter);
    auto session = start_wintun_session(*adapter);
    EXPECT_TRUE(session);
    // The local library and adapter handles end here while the callers go on using the session, so
    // it has to keep what it needs of them alive by itself.
    return *session;
}

TEST(TunReader, WaitsOnlyAfterFiveEmptyReceives) {
    auto tun = MemoryTun::make({});
    auto session = bare_session(tun);
    auto [tx, rx] = rt::Channel<TunPacket>::bounded(8);
    // The thread takes its own share of the session and the only sender. The channel therefore
    // closes when the loop ends, and the use count shows whether the share was given back.
    std::thread reader(tun_reader_loop, session, std::move(tx), TunReaderLost{});
    // Once a wait is counted the reader has found the ring empty and sleeps until the next
    // delivery, so the other counters stand still and can be compared exactly.
    const auto waits_reach = [&](int n) {
        return tun->wait_until([n](const MemoryTunCounters& c, std::size_t) { return c.waits == n; });
    };
    ASSERT_TRUE(waits_reach(1));
    EXPECT_EQ(tun->counters().receives, 5);
    // A packet wakes it; the count of five starts afresh after it. A zero-length packet
    // arrives as an empty one.
    tun->deliver({});
    ASSERT_TRUE(waits_reach(2));
    // Five empty receives, one that takes the packet, then five more empty ones before the second
    // wait: 11 in all.
    EXPECT_EQ(tun->counters().receives, 5 + 1 + 5);
    tun->deliver(bytes_of(3, 7));
    ASSERT_TRUE(waits_reach(3));
    // The same again for the second packet: 11 + 1 + 5 = 17.
    EXPECT_EQ(tun->counters().receives, 5 + 1 + 5 + 1 + 5);
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->size(), 0u);
    auto second = rx.try_recv();
    ASSERT_TRUE(second);
    EXPECT_EQ(std::vector<std::uint8_t>(second->bytes().begin(), second->bytes().end()), bytes_of(3, 7));
    session->signal_shutdown();
    reader.join();
    // The sender went with the reader, and both packets have been taken, so the empty channel
    // reports its end.
    EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Closed);
    EXPECT_EQ(session.use_count(), 1);
}

TEST(TunReader, FullOrClosedChannelDropsAndTheReaderGoesOn) {
    auto tun = MemoryTun::make({});
    auto session = bare_session(tun);
    auto [tx, rx] = rt::Channel<TunPacket>::bounded(2);
    // All five are in the ring before the reader starts, so it meets them in one run with nobody
    // emptying the channel.
    for (std::uint8_t i = 1; i <= 5; ++i) tun->deliver(bytes_of(1, i));
    std::thread reader(tun_reader_loop, session, std::move(tx), TunReaderLost{});
    const auto waits_reach = [&](int n) {
        return tun->wait_until([n](const MemoryTunCounters& c, std::size_t) { return c.waits == n; });
    };
    // The ring is drained although only two packets fit.
    ASSERT_TRUE(waits_reach(1));
    EXPECT_EQ(tun->ring_size(), 0u);
    ASSERT_EQ(rx.size(), 2u);
    // Packets 1 and 2 took the two places; 3, 4 and 5 came to a full channel and were lost. The
    // older packets are kept, not the newer.
    EXPECT_EQ(rx.try_recv()->bytes()[0], 1);
    EXPECT_EQ(rx.try_recv()->bytes()[0], 2);
    tun->deliver(bytes_of(1, 6));
    ASSERT_TRUE(waits_reach(2));
    // The channel has room again after the two reads, so packet 6 gets through: a full channel
    // costs just the packets that met it.
    EXPECT_EQ(rx.try_recv()->bytes()[0], 6);
    // With the channel closed every packet is dropped, and still the reader runs.
    rx.close();
    tun->deliver(bytes_of(1, 7));
    // A third wait shows that the reader took packet 7 from the ring and went back to sleep
    // instead of ending on the closed channel.
    ASSERT_TRUE(waits_reach(3));
    EXPECT_EQ(tun->ring_size(), 0u);
    session->signal_shutdown();
    reader.join();
}

TEST(TunReader, FailingReceiveEndsTheReaderAndClosesTheChannel) {
    auto tun = MemoryTun::make({});
    auto session = bare_session(tun);
    auto [tx, rx] = rt::Channel<TunPacket>::bounded(8);
    tun->deliver(bytes_of(4, 1));
    std::thread reader(tun_reader_loop, session, std::move(tx), TunReaderLost{});
    // The reader is asleep by now and has passed the packet on, so the failure set next cannot
    // overtake it.
    ASSERT_TRUE(tun->wait_until([](const MemoryTunCounters& c, std::size_t) { return c.waits == 1; }));
    tun->fail_receives({1231, "The network location cannot be reached. (os error 1231)"});
    // No shutdown is signalled in this test, so join returns only if the failure wakes the reader
    // and ends its loop.
    reader.join();
    // The packet read before the failure is still delivered, then the end.
    EXPECT_TRUE(rx.try_recv());
    EXPECT_EQ(rx.try_recv().error(), rt::RecvError::Closed);
    // The reader let go of its share of the session.
    EXPECT_EQ(session.use_count(), 1);
}

// An adapter that breaks under the running session is told on standard error with its
// name and the error; letting go of the device (the shutdown event) says nothing, even
// when the ring fails as the reader wakes for it.
TEST(TunReader, TellsALostAdapterButNotItsOwnShutdown) {
    std::mutex mu;
    std::vector<std::string> errors;
    // Adds an err hook to the recorder's hooks. The reader thread calls it, so errors is written
    // under mu, and both must outlive the devices opened with these hooks.
    const auto hooks_over = [&](Recorder& rec, const std::shared_ptr<MemoryTun>& tun) {
        WintunOpenHooks hooks = rec.hooks(tun);
        hooks.err = [&](std::string_view line) {
            std::lock_guard lk(mu);
            errors.emplace_back(line);
        };
        return hooks;
    };
    Recorder rec;
    {
        auto released_tun = MemoryTun::make({});
        {
            auto released = open_wintun_adapter(tun_named(), false, hooks_over(rec, released_tun));
            ASSERT_TRUE(released) << released.error();
            // The signal comes before the ring is broken. Whichever the reader notices first, the
            // shutdown is already set, so the failure counts as part of letting go and is not
            // reported.
            released->session->signal_shutdown();
            released_tun->fail_receives({1, "ring broken"});
        }
        // After this both threads have dropped the session, so a wrong report would already be in
        // errors when it is checked.
        ASSERT_TRUE(all_released(*released_tun));
        // The lock ends with this block; the second half needs mu free for the reader to report.
        std::lock_guard lk(mu);
        EXPECT_TRUE(errors.empty()) << ::testing::PrintToString(errors);
    }

    auto tun = MemoryTun::make({});
    auto device = open_wintun_adapter(tun_named(), false, hooks_over(rec, tun));
    ASSERT_TRUE(device) << device.error();
    // No shutdown was signalled for this device, so the same kind of failure now counts as a lost
    // adapter.
    tun->fail_receives({1231, "The network location cannot be reached. (os error 1231)"});
    rt::LocalRuntime runtime;
    // Nothing was delivered, so this returns when the reader closes the channel.
    const auto end = runtime.block_on(device->io->recv());
    ASSERT_FALSE(end);
    // Written before the channel closed.
    std::lock_guard lk(mu);
    EXPECT_EQ(errors, std::vector<std::string>{"tavo-tun: adapter `Korvane` lost: The network location cannot be "
                                               "reached. (os error 1231)"});
}

// ---- the writer ----------------------------------------------------------------------------

TEST(TunWriter, WritesUpTo256PerWakeUpAndEndsOnceDrained) {
    auto tun = MemoryTun::make({});
    auto session = bare_session(tun);
    auto [tx, rx] = rt::Channel<TunPacket>::bounded(1000);
    // All 600 fit in the 1000 places, so each send succeeds. The sizes run from 1 to 200 and
    // repeat, which lets the order be checked later: packet 250 has 1 + 50 = 51 bytes.
    for (int i = 0; i < 600; ++i)
        ASSERT_EQ(tx.try_send(TunPacket(bytes_of(1 + static_cast<std::size_t>(i % 200), 0))), rt::SendResult::Ok);
    tx.reset();  // every sender gone: the writer drains the queue and ends

    // Another task on the writer's runtime notes how far the writer got each time it runs.
    rt::LocalRuntime runtime;
    std::vector<std::size_t> seen;
    std::atomic<bool> done{false};
    // The two tasks take turns on the runtime, so this one records the counts at which the writer
    // stopped to let others run.
    rt::spawn(runtime.executor(), [](const MemoryTun& t, std::vector<std::size_t>& out,
                                     std::atomic<bool>& finished) -> rt::Task<void> {
        while (!finished) {
            out.push_back(t.sent().size());
            // Without giving way here the loop would keep the runtime to itself and the writer
            // would not move on.
            co_await rt::testing::yield_now();
        }
    }(*tun, seen, done));
    // This returns because the sender is already gone: the writer drains the queue and finishes.
    runtime.block_on(tun_writer_loop(session, std::move(rx)));
    done = true;

    const auto sent = tun->sent();
    ASSERT_EQ(sent.size(), 600u);
    for (int i = 0; i < 600; ++i) EXPECT_EQ(sent[i].size(), 1 + static_cast<std::size_t>(i % 200));
    std::vector<std::size_t> between;
    // Keeps the counts strictly between start and end, each once: 0 is seen before the writer
    // begins, 600 after it has finished, and the same count may be noted several times.
    for (auto n : seen)
        if (n != 0 && n != 600 && (between.empty() || between.back() != n)) between.push_back(n);
    // 600 packets go out as 256, 256 and 88, so the pauses in between fall at 256 and 512.
    EXPECT_EQ(between, (std::vector<std::size_t>{256, 512}));
    EXPECT_EQ(session.use_count(), 1);
}

// 65535 is the largest size that fits in 16 bits and must still be written. The packet one byte
// larger is dropped, and those behind it go out in order.
TEST(TunWriter, OversizedPacketIsDroppedAlone) {
    auto tun = MemoryTun::make({});
    auto session = bare_session(tun);
    auto [tx, rx] = rt::Channel<TunPacket>::bounded(16);
    tx.try_send(TunPacket(bytes_of(65536, 1)));  // 0 bytes if it were cut to 16 bits
    tx.try_send(TunPacket(bytes_of(65535, 2)));
    tx.try_send(TunPacket(bytes_of(30, 3)));
    // The sender has to go before the loop is run on this same thread, or block_on would wait for
    // further packets without end.
    tx.reset();
    rt::LocalRuntime runtime;
    runtime.block_on(tun_writer_loop(session, std::move(rx)));
    const auto sent = tun->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], bytes_of(65535, 2));
    EXPECT_EQ(sent[1], bytes_of(30, 3));
}

TEST(TunWriter, FullRingLosesOnlyThatPacket) {
    auto tun = MemoryTun::make({});
    auto session = bare_session(tun);
    auto [tx, rx] = rt::Channel<TunPacket>::bounded(16);
    for (std::uint8_t i = 1; i <= 3; ++i) tx.try_send(TunPacket(bytes_of(10, i)));
    tx.reset();
    // The next allocation fails and later ones work. That strikes packet 1, which is not tried
    // again, while 2 and 3 follow in order.
    tun->fail_allocations(1);
    rt::LocalRuntime runtime;
    runtime.block_on(tun_writer_loop(session, std::move(rx)));
    const auto sent = tun->sent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0], bytes_of(10, 2));
    EXPECT_EQ(sent[1], bytes_of(10, 3));
}

TEST(TunWriter, ThreadWritesWhatSendersQueueFromAnotherRuntime) {
    auto tun = MemoryTun::make({.adapters = {"Korvane"}});
    Recorder rec;
    auto device = open_wintun_adapter(tun_named(), false, rec.hooks(tun));
    ASSERT_TRUE(device) << device.error();
    // The senders run on this runtime while the writer sits on the thread the open started, so the
    // channel carries packets between the two.
    rt::Runtime runtime(2);
    auto io = device->io;
    runtime.block_on([](std::shared_ptr<TunIo> tun_io) -> rt::Task<void> {
        for (std::uint8_t i = 0; i < 100; ++i) co_await send_tun_packet(tun_io->tx, TunPacket(bytes_of(8, i)));
    }(io));
    // The sends are done when block_on returns, but the writer may still be working through the
    // queue.
    EXPECT_TRUE(tun->wait_until([](const MemoryTunCounters&, std::size_t sent) { return sent == 100; }));
    const auto sent = tun->sent();
    ASSERT_EQ(sent.size(), 100u);
    // The first byte carries the packet's number, so this checks the order as well as the content.
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i][0], i);
    // The writer ends when the last sender goes. This share of io and the one in the device both
    // have to be dropped, or all_released below would not come true.
    io.reset();
    *device = TunDevice();
    EXPECT_TRUE(all_released(*tun));
}

}  // namespace
}  // namespace tun_win
