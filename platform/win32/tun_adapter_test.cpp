// The driver library loader against fake wintun.dll files of our own, each built beside
// one test program: one with all fourteen entry points (a packet sent through a session
// comes back on its receive side) and one without WintunSendPacket. The plain platform
// test has none beside it.

#include "platform/tun_adapter.hpp"

#include <windows.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace platform {
namespace {

#if defined(TAVO_FAKE_WINTUN_FULL)

// Follows one packet through the whole interface: load, create, start, allocate, send, wait,
// receive, release. The steps build on each other's state in the fake library, so their order
// matters.
TEST(WintunLoader, AllEntryPointsDriveAnAdapterAndItsSession) {
    auto driver = load_tun_driver();
    ASSERT_TRUE(driver.has_value()) << "step " << static_cast<int>(driver.error().step) << " code "
                                    << driver.error().code;
    auto& d = **driver;
    d.set_logger();
    TunSysError error;
    EXPECT_EQ(d.running_driver_version(error), 0x0000000Eu);

    // Nothing has been created yet, so the name is unknown; the same call succeeds after
    // create_adapter below.
    EXPECT_TRUE(std::holds_alternative<TunNoHandle>(d.open_adapter("Korvane").error()));
    // The byte 0xff never occurs in UTF-8, so the conversion fails and the library is not called.
    EXPECT_FALSE(d.create_adapter("bad-\xff", "Korvane", d.new_guid()).has_value());
    auto adapter = d.create_adapter("Korvane", "Korvane", d.new_guid());
    ASSERT_TRUE(adapter.has_value());
    EXPECT_TRUE(d.open_adapter("Korvane").has_value());

    // A refused capacity must come back as a null session. The next call asks for 0x400000 bytes,
    // which is 4 MiB.
    EXPECT_EQ((*adapter)->start_session(0), nullptr);
    auto session = (*adapter)->start_session(0x400000);
    ASSERT_NE(session, nullptr);
    auto shutdown = d.create_event();
    ASSERT_TRUE(shutdown.has_value());
    const TunReadEvent read_event = session->read_wait_event();

    EXPECT_TRUE(std::holds_alternative<TunRingEmpty>(session->receive()));
    auto room = session->allocate_send(3);
    ASSERT_TRUE(room.has_value());
    const std::array<std::uint8_t, 3> packet{0x45, 0x00, 0x14};
    std::copy(packet.begin(), packet.end(), room->begin());
    session->send(*room);
    // Sending has put a packet on the receive side, so the read event, index 0, ends the wait.
    EXPECT_EQ(std::get<std::uint32_t>(session->wait(read_event, **shutdown)), 0u);
    const auto got = session->receive();
    ASSERT_TRUE(std::holds_alternative<TunReceived>(got));
    const auto bytes = std::get<TunReceived>(got).bytes;
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), packet.begin(), packet.end()));
    session->release_receive(bytes);
    // The only packet has been taken and released, so the ring is empty again.
    EXPECT_TRUE(std::holds_alternative<TunRingEmpty>(session->receive()));

    (*shutdown)->signal();
    // Index 1 also shows that the read event is no longer signalled; otherwise the lower index
    // would win.
    EXPECT_EQ(std::get<std::uint32_t>(session->wait(read_event, **shutdown)), 1u);
    // The session ends before its adapter closes. The other locals go in reverse order of
    // declaration, which leaves the driver, and the function table they use, until last.
    session.reset();
}

#elif defined(TAVO_FAKE_WINTUN_WITHOUT_SEND)

// WintunSendPacket is the last name looked up, so the other thirteen have resolved by the time the
// load is given up.
TEST(WintunLoader, AMissingEntryPointFailsTheLookUp) {
    const auto driver = load_tun_driver();
    ASSERT_FALSE(driver.has_value());
    EXPECT_EQ(driver.error().step, TunLoadError::Step::Resolve);
    // The code must be the one left by the failed lookup, not by a later call; its value is the
    // 127 in the text below.
    EXPECT_EQ(driver.error().code, static_cast<std::uint32_t>(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(driver.error().system_text.ends_with(" (os error 127)")) << driver.error().system_text;
    EXPECT_EQ(driver.error().entry_point, "WintunSendPacket");
    // Holds only if the path was read before the module was freed.
    EXPECT_TRUE(driver.error().library_path.ends_with("\\wintun.dll")) << driver.error().library_path;
}

#else

// Needs a machine without wintun.dll in System32 too, as the loader also searches there.
TEST(WintunLoader, NoLibraryBesideTheProgramFailsTheLoad) {
    const auto driver = load_tun_driver();
    ASSERT_FALSE(driver.has_value());
    EXPECT_EQ(driver.error().step, TunLoadError::Step::Load);
    EXPECT_EQ(driver.error().code, static_cast<std::uint32_t>(ERROR_MOD_NOT_FOUND));
    // The system's text for the code, and the two folders searched: this program's own
    // and System32, in that order.
    EXPECT_TRUE(driver.error().system_text.ends_with(" (os error 126)")) << driver.error().system_text;
    // The system must have had a message for the code, not just a number to show.
    EXPECT_FALSE(driver.error().system_text.starts_with("Unknown error")) << driver.error().system_text;
    std::wstring program(32768, L'\0');
    program.resize(::GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size())));
    wchar_t system[MAX_PATH + 1] = {};
    const UINT system_len = ::GetSystemDirectoryW(system, MAX_PATH + 1);
    const auto utf8 = [](std::wstring_view w) {
        // Three bytes per UTF-16 unit are always enough: a single unit needs at most three, and a
        // surrogate pair needs four for its two. The string is then cut to the length written.
        std::string out(w.size() * 3, '\0');
        out.resize(static_cast<std::size_t>(::WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()),
                                                                  out.data(), static_cast<int>(out.size()), nullptr,
                                                                  nullptr)));
        return out;
    };
    const std::vector<std::string> expected{utf8(std::wstring_view(program).substr(0, program.find_last_of(L'\\'))),
                                            utf8(std::wstring_view(system, system_len))};
    // Compares the order as well as the contents.
    EXPECT_EQ(driver.error().folders, expected);
}

#endif

}  // namespace
}  // namespace platform
