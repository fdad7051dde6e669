#pragma once
// The reference upstream: a loopback relay server speaking the wire protocol from the
// server's side, for tests and local runs. Options::io_threads threads each run a loop of
// their own; each accepted connection, with everything it owns, is placed on one of them in
// turn.
//
//   auto server = ref_upstream::Server::start(options);   // listening when it returns
//   server->local_addr();                                 // 127.0.0.1:<port>
//   server->connections();                                // what each client did
//
// The native UDP side channel answers on the same address and port over UDP
// (native_udp.hpp).
//
// It connects only to loopback targets unless told otherwise and resolves names only
// through the resolver it is given.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/net.hpp"
#include "tests/support/ref_upstream/wire.hpp"

namespace ref_upstream {

using Uuid = std::array<std::uint8_t, 16>;
using Resolver = std::function<std::vector<base::IpAddr>(std::string_view name)>;

enum class Mode { Standard, Reality };
enum class Malformed { None, OversizedRecord, ShortFrame, LengthMismatch };

// Misbehaviour on demand, for the client's tests. All off by default.
struct Faults {
    bool no_caps = false;  // authenticate, then send no Caps (and nothing else unasked)
    // Sent instead of the Caps payload on stream 0 (for example a pong, or garbage).
    std::optional<std::vector<std::uint8_t>> first_control;
    bool no_pong = false;  // read pings but never answer them
    // Close the TCP connection once this many stream payload bytes went toward the client.
    std::optional<std::uint64_t> close_after_bytes;
    // RST each stream once this many payload bytes went toward the client on it; 0 answers
    // every SYN with an RST at once.
    std::optional<std::uint64_t> rst_after_bytes;
    bool stall_reads = false;         // after Caps, never read from the client again
    bool server_open_stream = false;  // after Caps, open stream 2 from the server's side
    Malformed malformed = Malformed::None;  // after Caps, send one malformed record
    std::chrono::milliseconds handshake_delay{0};  // wait after accept before the handshake
    // With caps flag 0x20 the server confirms each Connect with an empty DATA frame once the
    // target connection stands; this switch keeps it silent although the flag is offered.
    bool no_connect_confirm = false;
    bool reset_at_accept = false;  // reset every TCP connection as soon as it is accepted
    // The native UDP side channel: relay the client's datagrams but answer none of them; seal
    // replies under an association id one above the client's; send replies that open under
    // no key (the right header, a broken tag).
    bool native_silent = false;
    bool native_foreign_assoc = false;
    bool native_garbage_replies = false;
    // UDP associations: never confirm one (the stream stays open and silent); confirm it
    // with a Caps frame in place of UdpAssocReady; send one reply whose payload is 65508
    // bytes long (more than any IPv4/UDP packet carries) ahead of the first real one.
    bool assoc_no_ready = false;
    bool assoc_caps_for_ready = false;
    bool assoc_oversized_reply = false;
};

struct Options {
    base::SocketAddr listen{base::Ipv4Addr{{127, 0, 0, 1}}, 0};
    Mode mode = Mode::Standard;
    std::array<std::uint8_t, 32> reality_private_key{};
    std::vector<Uuid> users;                  // accepted identifiers
    std::chrono::seconds auth_window{120};    // |now - timestamp| must not exceed it
    std::vector<std::string> cert_names{"localhost"};
    std::string ciphersuites;                 // OpenSSL TLS 1.3 suite list; empty: all three
    CapsValues caps;
    std::uint16_t record_padding = 0;         // filler bytes after each frame sent
    bool allow_non_loopback = false;          // targets outside 127.0.0.0/8 and ::1
    Resolver resolver;                        // empty: Domain targets are refused
    std::chrono::milliseconds connect_timeout{5000};
    std::string frame_log_path;               // when set, one line per frame is appended
    // Whether ConnectionInfo::frames records every frame: tests read it; the standalone
    // program has no reader for it and leaves it off, so its loops share no lock per frame.
    bool record_frames = true;
    // Threads running the connections, one loop each; a connection's work stays on one.
    unsigned io_threads = 1;
    Faults faults;
};

struct FrameLogEntry {
    enum class Dir { In, Out };  // In: sent by the client
    Dir dir;
    std::uint32_t stream_id;
    std::uint8_t flags;
    std::uint32_t length;
    std::chrono::steady_clock::time_point time;
};

enum class Auth { Pending, Accepted, Refused };

struct ConnectionInfo {
    std::uint64_t id = 0;
    std::string sni;
    std::string cipher;          // OpenSSL's name of the negotiated suite
    bool reality_signal_sent = false;
    Auth auth = Auth::Pending;
    std::string auth_detail;     // the refusal reason, or the accepted identifier in hex
    std::vector<std::uint8_t> client_caps;  // the client's first Caps payload, as received
    std::vector<FrameLogEntry> frames;
    std::vector<std::string> events;        // what the server did or refused, in order
    bool closed = false;
};

class Server {
public:
    static std::expected<std::unique_ptr<Server>, std::string> start(Options options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    base::SocketAddr local_addr() const;
    const std::vector<std::uint8_t>& certificate_der() const;
    std::array<std::uint8_t, 32> reality_public_key() const;

    // What the native UDP side channel did or refused, in order (one line each).
    std::vector<std::string> native_udp_events() const;
    // Polls `pred` over snapshots of native_udp_events() until it holds or `timeout` passes.
    bool wait_native_udp(const std::function<bool(const std::vector<std::string>&)>& pred,
                         std::chrono::milliseconds timeout) const;

    // A snapshot of every connection accepted so far.
    std::vector<ConnectionInfo> connections() const;
    // Polls `pred` over snapshots until it holds or `timeout` passes.
    bool wait_until(const std::function<bool(const std::vector<ConnectionInfo>&)>& pred,
                    std::chrono::milliseconds timeout) const;

    void stop();

    struct Impl;

private:
    explicit Server(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

std::string_view auth_name(Auth a);

}  // namespace ref_upstream
