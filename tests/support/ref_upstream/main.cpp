// tavo-ref-upstream: the reference upstream as a program, for local runs.
//
//   tavo-ref-upstream --uuid 0123456789abcdef0123456789abcdef
//
// It listens on 127.0.0.1 (a free port unless --listen says otherwise), prints the address
// it listens on, and serves until SIGINT or SIGTERM. --help lists every flag.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <fstream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/net.hpp"
#include "base/random.hpp"
#include "tests/support/ref_upstream/server.hpp"

namespace {

// Printed to stdout by --help. The flags are matched by the if chain in main, not derived from
// this text, so a new flag needs both an entry here and a branch there.
constexpr const char* kUsage = R"(usage: tavo-ref-upstream [flags]
  --listen ADDR              socket address to listen on (default 127.0.0.1:0)
  --uuid UUID                accepted user identifier (repeatable; one is made up if none)
  --mode standard|reality    (default standard)
  --reality-private-key HEX  64 hex digits (reality mode; one is made up if absent)
  --auth-window SECS         allowed clock difference of the auth record (default 120)
  --cert-name NAME           name in the test certificate (repeatable; default localhost)
  --cert-out PATH            write the test certificate (DER) there
  --ciphersuites LIST        OpenSSL TLS 1.3 suite list (default: all three)
  --resolve NAME=IP          how a Domain target resolves (repeatable; no other lookups)
  --allow-non-loopback       connect to targets outside loopback
  --caps-version N --caps-flags N --caps-max-streams N --caps-max-inflight N --caps-hop-count N
  --record-padding N         filler bytes after every frame sent
  --frame-log PATH           append one line per frame
  --io-threads N             threads serving the connections (default 1)
faults:
  --no-caps                  send no Caps after the auth record
  --first-control HEX        send this control payload instead of Caps
  --no-pong                  never answer a HeartbeatPing
  --close-after-bytes N      close the connection after N stream bytes toward the client
  --rst-after-bytes N        reset each stream after N bytes toward the client (0: at once)
  --stall-reads              stop reading from the client after Caps
  --server-open-stream       open stream 2 toward the client after Caps
  --malformed KIND           after Caps send oversized-record|short-frame|length-mismatch
  --handshake-delay-ms N     wait before the TLS handshake
  --native-silent            native UDP: relay datagrams, send no replies
  --native-foreign-assoc     native UDP: replies carry another association id
  --native-garbage-replies   native UDP: replies that open under no key
  --assoc-no-ready           UDP associations: never send UdpAssocReady
  --assoc-caps-for-ready     UDP associations: a Caps frame in place of UdpAssocReady
  --assoc-oversized-reply    UDP associations: one reply with a 65508-byte payload first
)";

// Ends the process with status 2, which tells a bad flag or failed start from the 0 of a normal
// stop. Because it never returns, callers use the checked value right after the call without an
// else. std::exit does not unwind main, so main's local objects are not destroyed on this path.
[[noreturn]] void fail(const std::string& msg) {
    std::fprintf(stderr, "tavo-ref-upstream: %s\n", msg.c_str());
    std::exit(2);
}

// Accepts both letter cases. The -1 lies outside 0 to 15, so parse_hex can tell a bad character
// from a digit by its sign.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Dashes are dropped before anything is counted, so a UUID may be given with or without them:
// "6b1c-2f" gives the bytes 6b 1c 2f. Empty input gives an empty vector, and callers that need a
// fixed length check the size themselves.
std::vector<std::uint8_t> parse_hex(std::string_view s, const char* what) {
    std::string digits;
    for (char c : s)
        if (c != '-') digits += c;
    // The loop below reads digits in pairs, so an odd count would make digits[i + 1] run past the
    // last digit.
    if (digits.size() % 2) fail(std::string(what) + ": odd number of hex digits");
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
        if (hi < 0 || lo < 0) fail(std::string(what) + ": not hexadecimal");
        // The first digit is the high half: "a7" becomes 10 * 16 + 7 = 167.
        out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
    }
    return out;
}

// Base 0 lets the prefix choose the base: "10" is 10, "0x10" is 16 and "010" is octal 8.
std::uint64_t parse_num(std::string_view s, const char* what) {
    // Without this test an empty string would pass as 0, since strtoull leaves `end` on the
    // terminator when there is nothing to read.
    if (s.empty()) fail(std::string(what) + ": missing number");
    char* end = nullptr;
    // strtoull needs a terminated string, which a string_view does not promise.
    std::string str(s);
    const unsigned long long v = std::strtoull(str.c_str(), &end, 0);
    // `end` stops at the first character that is not part of the number, so "12k" is refused
    // instead of being read as 12.
    if (*end != '\0') fail(std::string(what) + ": not a number");
    return v;
}

// Two lowercase digits per byte with the leading zero kept, so 7 prints as "07" and a printed UUID
// can be passed back to --uuid unchanged.
std::string hex(std::span<const std::uint8_t> b) {
    std::string s;
    for (auto c : b) s += fmt::format("{:02x}", c);
    return s;
}

}  // namespace

// The order matters: flags are read in full, missing values are then made up, stop signals are
// blocked, and only then does the server start. The certificate is written before the address is
// announced, and main then sleeps until a stop signal arrives.
int main(int argc, char** argv) {
    using namespace ref_upstream;
#if defined(__GLIBC__)
    // Every frame allocates and frees buffers of tens of KiB: without these the allocator
    // gives the top of its heap back on a free and faults the pages in again on the next
    // frame, which costs more than the relaying itself.
    ::mallopt(M_TRIM_THRESHOLD, 128 << 20);
    ::mallopt(M_MMAP_THRESHOLD, 4 << 20);
#endif
    Options opt;
    opt.record_frames = false;  // nothing in this process reads them
    std::string cert_out;
    // A list of pairs and not a map, so that repeating --resolve with one name gives that name
    // several addresses, in command-line order.
    std::vector<std::pair<std::string, base::IpAddr>> names;
    // These record that a flag was given, which the stored values alone do not show. The first
    // decides whether a key is made up, the second whether the default certificate names are still
    // in place.
    bool have_key = false, cert_names_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        // Moves `i` on to the argument it returns, so a branch must call it exactly once. With
        // --listen at index 1 it returns argv[2] and leaves i at 2, and the loop goes on at 3. The
        // next argument is taken as it is, even if it looks like a flag.
        auto value = [&]() -> std::string_view {
            if (i + 1 >= argc) fail(std::string(flag) + " needs a value");
            return argv[++i];
        };
        if (flag == "--help" || flag == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (flag == "--listen") {
            auto a = base::parse_socket_addr(value());
            if (!a) fail("--listen: " + a.error().display());
            opt.listen = *a;
        } else if (flag == "--uuid") {
            auto b = parse_hex(value(), "--uuid");
            // The copy below writes into a fixed 16-byte array, so the length has to be settled
            // first.
            if (b.size() != 16) fail("--uuid: expected 32 hex digits");
            Uuid u;
            std::copy(b.begin(), b.end(), u.begin());
            opt.users.push_back(u);
        } else if (flag == "--mode") {
            auto m = value();
            if (m == "standard") opt.mode = Mode::Standard;
            else if (m == "reality") opt.mode = Mode::Reality;
            else fail("--mode: standard or reality");
        } else if (flag == "--reality-private-key") {
            auto b = parse_hex(value(), "--reality-private-key");
            if (b.size() != 32) fail("--reality-private-key: expected 64 hex digits");
            std::copy(b.begin(), b.end(), opt.reality_private_key.begin());
            have_key = true;
        } else if (flag == "--auth-window") {
            opt.auth_window = std::chrono::seconds(parse_num(value(), "--auth-window"));
        } else if (flag == "--cert-name") {
            // The first --cert-name replaces the default list, and later ones add to it.
            if (!cert_names_given) opt.cert_names.clear();
            cert_names_given = true;
            opt.cert_names.emplace_back(value());
        } else if (flag == "--cert-out") {
            cert_out = value();
        } else if (flag == "--ciphersuites") {
            opt.ciphersuites = value();
        } else if (flag == "--resolve") {
            auto v = value();
            auto eq = v.find('=');
            if (eq == std::string_view::npos) fail("--resolve: NAME=IP");
            auto ip = base::parse_ip(v.substr(eq + 1));
            if (!ip) fail("--resolve: " + ip.error().display());
            names.emplace_back(std::string(v.substr(0, eq)), *ip);
        } else if (flag == "--allow-non-loopback") {
            opt.allow_non_loopback = true;
        } else if (flag == "--caps-version") {
            opt.caps.version = static_cast<std::uint32_t>(parse_num(value(), "--caps-version"));
        } else if (flag == "--caps-flags") {
            opt.caps.flags = static_cast<std::uint32_t>(parse_num(value(), "--caps-flags"));
        } else if (flag == "--caps-max-streams") {
            opt.caps.max_streams = static_cast<std::uint16_t>(parse_num(value(), "--caps-max-streams"));
        } else if (flag == "--caps-max-inflight") {
            opt.caps.max_inflight_bytes =
                static_cast<std::uint32_t>(parse_num(value(), "--caps-max-inflight"));
        } else if (flag == "--caps-hop-count") {
            opt.caps.hop_count = static_cast<std::uint8_t>(parse_num(value(), "--caps-hop-count"));
        } else if (flag == "--record-padding") {
            opt.record_padding = static_cast<std::uint16_t>(parse_num(value(), "--record-padding"));
        } else if (flag == "--frame-log") {
            opt.frame_log_path = value();
        } else if (flag == "--io-threads") {
            opt.io_threads = static_cast<unsigned>(parse_num(value(), "--io-threads"));
        } else if (flag == "--no-caps") {
            opt.faults.no_caps = true;
        } else if (flag == "--first-control") {
            opt.faults.first_control = parse_hex(value(), "--first-control");
        } else if (flag == "--no-pong") {
            opt.faults.no_pong = true;
        } else if (flag == "--close-after-bytes") {
            opt.faults.close_after_bytes = parse_num(value(), "--close-after-bytes");
        } else if (flag == "--rst-after-bytes") {
            opt.faults.rst_after_bytes = parse_num(value(), "--rst-after-bytes");
        } else if (flag == "--stall-reads") {
            opt.faults.stall_reads = true;
        } else if (flag == "--server-open-stream") {
            opt.faults.server_open_stream = true;
        } else if (flag == "--malformed") {
            auto k = value();
            if (k == "oversized-record") opt.faults.malformed = Malformed::OversizedRecord;
            else if (k == "short-frame") opt.faults.malformed = Malformed::ShortFrame;
            else if (k == "length-mismatch") opt.faults.malformed = Malformed::LengthMismatch;
            else fail("--malformed: oversized-record, short-frame or length-mismatch");
        } else if (flag == "--handshake-delay-ms") {
            opt.faults.handshake_delay =
                std::chrono::milliseconds(parse_num(value(), "--handshake-delay-ms"));
        } else if (flag == "--native-silent") {
            opt.faults.native_silent = true;
        } else if (flag == "--native-foreign-assoc") {
            opt.faults.native_foreign_assoc = true;
        } else if (flag == "--native-garbage-replies") {
            opt.faults.native_garbage_replies = true;
        } else if (flag == "--assoc-no-ready") {
            opt.faults.assoc_no_ready = true;
        } else if (flag == "--assoc-caps-for-ready") {
            opt.faults.assoc_caps_for_ready = true;
        } else if (flag == "--assoc-oversized-reply") {
            opt.faults.assoc_oversized_reply = true;
        } else {
            // Arguments that are not flags at all end here too, as the program takes no positional
            // ones.
            fail(fmt::format("unknown flag {} (see --help)", flag));
        }
    }
    if (!names.empty()) {
        // The lambda holds its own copy of the list, so it does not depend on main's variable.
        // Names are compared exactly, including letter case, and an unknown name gives an empty
        // list, which the native UDP relay reports as not resolving.
        opt.resolver = [names](std::string_view name) {
            std::vector<base::IpAddr> out;
            for (const auto& [n, ip] : names)
                if (n == name) out.push_back(ip);
            return out;
        };
    }
    // A made-up UUID is of use to a client because it is printed below together with the given
    // ones.
    if (opt.users.empty()) {
        Uuid u;
        base::random_fill(u);
        opt.users.push_back(u);
    }
    // Decided after the whole command line is read, so --mode and --reality-private-key may come
    // in either order.
    if (opt.mode == Mode::Reality && !have_key) base::random_fill(opt.reality_private_key);

    // Block the stop signals before the server's thread starts, so only sigwait sees them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    // New threads inherit the mask of the thread that creates them, which is why this comes before
    // Server::start. A signal that arrives during startup stays pending until sigwait takes it.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    auto server = Server::start(opt);
    if (!server) fail(server.error());
    // The stream is closed at the end of this block, before the address is printed, so a script
    // that waits for that line can then open the certificate.
    if (!cert_out.empty()) {
        std::ofstream f(cert_out, std::ios::binary);
        const auto& der = (*server)->certificate_der();
        f.write(reinterpret_cast<const char*>(der.data()), static_cast<std::streamsize>(der.size()));
        if (!f) fail("cannot write " + cert_out);
    }
    // Asks the server for the address instead of printing opt.listen, because with port 0 the real
    // port is known only after binding.
    fmt::print("tavo-ref-upstream listening on {}\n", (*server)->local_addr().to_string());
    for (const auto& u : opt.users) fmt::print("uuid {}\n", hex(u));
    if (opt.mode == Mode::Reality)
        fmt::print("reality public key {}\n", hex((*server)->reality_public_key()));
    // When stdout is a pipe it is fully buffered, and the process is about to block. Without the
    // flush a reader would wait for the address until shutdown.
    std::fflush(stdout);

    int sig = 0;
    // Which of the two signals arrived makes no difference, so `sig` is not looked at.
    sigwait(&stop_signals, &sig);
    (*server)->stop();
    return 0;
}
