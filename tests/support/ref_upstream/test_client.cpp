/*
 * Runs a TLS 1.3 client over a plain socket but keeps OpenSSL on memory BIOs, so the code can
 * record its own first flight and edit the server's before OpenSSL reads it. connect comes first
 * and drives the handshake by alternating flush (OpenSSL to socket) with pump (socket to OpenSSL).
 * Afterwards received data goes through pump into OpenSSL, drain_tls appends the plaintext to
 * plain_, and take_frame cuts frames from it for the timed readers. Two loopback echo servers, TCP
 * and UDP, run on their own threads until destroyed.
 */
#include "tests/support/ref_upstream/test_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "tests/support/ref_upstream/wire.hpp"

namespace ref_upstream_test {

namespace {

// Empties the calling thread's OpenSSL error queue, oldest entry first; an empty queue gives an
// empty string.
std::string ssl_errors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        out += buf;
        out += ' ';
    }
    return out;
}

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    // Each byte is widened before shifting, since a first byte of 0x80 or more shifted by 24 would
    // not fit a signed int.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

int listen_loopback(int type, std::uint16_t& port) {
    int fd = ::socket(AF_INET, type, 0);
    // The port stays zero, so the kernel picks a free one at bind and getsockname reads it back
    // for the caller.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    if (type == SOCK_STREAM) ::listen(fd, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

bool readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // A hang-up or socket error also makes poll return a positive count, so callers learn of a
    // close from the recv that follows. A timeout and a failed poll both give false.
    return ::poll(&p, 1, ms) > 0;
}

}  // namespace

std::expected<std::unique_ptr<TestClient>, std::string> TestClient::connect(
    const base::SocketAddr& server, const ClientOptions& opt) {
    std::unique_ptr<TestClient> c(new TestClient);
    // Must be set before the handshake loop, because pump reads it to decide whether to hold back
    // the server's first record.
    c->reality_ = opt.reality;
    sockaddr_storage ss{};
    socklen_t sl = 0;
    if (server.ip.is_v4()) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(server.port);
        std::memcpy(&a->sin_addr, server.ip.v4().octets.data(), 4);
        sl = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(server.port);
        std::memcpy(&a->sin6_addr, server.ip.v6().octets.data(), 16);
        sl = sizeof *a;
    }
    c->fd_ = ::socket(ss.ss_family, SOCK_STREAM, 0);
    if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&ss), sl) != 0)
        return std::unexpected(std::string("connect: ") + std::strerror(errno));
    int one = 1;
    ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    c->ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(c->ctx_, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(c->ctx_, TLS1_3_VERSION);
    // With a single group on offer, the first key share in the ClientHello is X25519, the only
    // entry flush looks at.
    SSL_CTX_set1_groups_list(c->ctx_, "X25519");
    if (!opt.ciphersuites.empty()) SSL_CTX_set_ciphersuites(c->ctx_, opt.ciphersuites.c_str());
    SSL_CTX_set_verify(c->ctx_, SSL_VERIFY_NONE, nullptr);
    c->ssl_ = SSL_new(c->ctx_);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    // An empty read BIO must mean "try again" and not end of file; SSL_get_error then reports
    // SSL_ERROR_WANT_READ, which the loop below relies on.
    BIO_set_mem_eof_return(rbio, -1);
    // The SSL object now owns both BIOs, which is why the destructor frees only ssl_ and ctx_.
    SSL_set_bio(c->ssl_, rbio, wbio);
    SSL_set_tlsext_host_name(c->ssl_, opt.sni.c_str());
    SSL_set_connect_state(c->ssl_);

    for (;;) {
        const int r = SSL_do_handshake(c->ssl_);
        // Flushing comes before the result is examined: the step that returns 1 has just queued
        // the client's Finished, and a failing step may have queued an alert.
        if (!c->flush()) return std::unexpected("send failed during the handshake");
        if (r == 1) break;
        if (SSL_get_error(c->ssl_, r) != SSL_ERROR_WANT_READ)
            return std::unexpected("handshake: " + ssl_errors());
        // The 3000 ms limit applies to each wait, not to the handshake as a whole.
        if (!c->pump(3000ms)) return std::unexpected("server closed or went silent in the handshake");
    }
    return c;
}

TestClient::~TestClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
}

std::string TestClient::cipher() const { return SSL_CIPHER_get_name(SSL_get_current_cipher(ssl_)); }

// Needs a finished handshake. The final argument 1 tells OpenSSL to mix in the context; on failure
// the result is empty, not len zero bytes.
Bytes TestClient::exporter(std::size_t len) {
    Bytes out(len);
    const auto label = ref_upstream::kExporterLabel;
    const auto context = ref_upstream::kExporterContext;
    if (SSL_export_keying_material(ssl_, out.data(), len, label.data(), label.size(),
                                   reinterpret_cast<const unsigned char*>(context.data()),
                                   context.size(), 1) != 1)
        out.clear();
    return out;
}

// Sends all that OpenSSL has queued; having nothing queued counts as success. The first non-empty
// call carries the ClientHello and is also parsed.
bool TestClient::flush() {
    BIO* w = SSL_get_wbio(ssl_);
    char* p = nullptr;
    const long n = BIO_get_mem_data(w, &p);
    if (n <= 0) return true;
    // Copied before the reset, because p points into the BIO's own buffer.
    Bytes out(p, p + n);
    (void)BIO_reset(w);
    if (hello_out_.empty()) {
        // Our ClientHello: note the random, the session id and the X25519 share.
        hello_out_ = out;
        const std::uint8_t* h = hello_out_.data();
        // The random follows 5 bytes of record header, 4 of handshake header and 2 of version, so
        // it starts at 11 and ends at 43, where the session id length sits.
        std::memcpy(client_random_.data(), h + 11, 32);
        std::size_t i = 43;
        const std::size_t sid_len = h[i++];
        client_session_id_.assign(h + i, h + i + sid_len);
        i += sid_len;
        // Each skip adds the length prefix to the length it holds. A 32-byte session id, for
        // instance, moves i from 44 to 76, the start of the cipher suite list.
        i += 2 + be16(h + i);  // cipher suites
        i += 1 + h[i];         // compression methods
        const std::size_t ext_end = i + 2 + be16(h + i);
        i += 2;
        while (i + 4 <= ext_end) {
            const unsigned type = be16(h + i), len = be16(h + i + 2);
            // Extension 51 is key_share. From i: 4 bytes of type and length, 2 of list length, the
            // group at 6, the key length at 8 and the key at 10, hence the minimum of 2 + 4 + 32.
            if (type == 51 && len >= 2 + 4 + 32 && be16(h + i + 6) == 0x001d && be16(h + i + 8) == 32) {
                Key32 k;
                std::memcpy(k.data(), h + i + 10, 32);
                client_share_ = k;
            }
            i += 4 + len;
        }
    }
    std::size_t off = 0;
    while (off < out.size()) {
        // send may accept only part of the data, so the loop resumes at off. MSG_NOSIGNAL turns a
        // closed peer into an error return instead of a SIGPIPE that would kill the process.
        const ssize_t w2 = ::send(fd_, out.data() + off, out.size() - off, MSG_NOSIGNAL);
        if (w2 <= 0) return false;
        off += static_cast<std::size_t>(w2);
    }
    return true;
}

// Does at most one recv. False means timeout or close, and only a failed or zero recv sets eof_,
// so callers can tell them apart. True means bytes arrived, not that plaintext is ready.
bool TestClient::pump(std::chrono::milliseconds timeout) {
    if (eof_) return false;
    if (!readable(fd_, static_cast<int>(timeout.count()))) return false;
    std::uint8_t buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    BIO* r = SSL_get_rbio(ssl_);
    if (!reality_ || server_hello_done_) {
        BIO_write(r, buf, static_cast<int>(n));
        return true;
    }
    raw_in_.insert(raw_in_.end(), buf, buf + n);
    // Bytes 3 and 4 of the record header hold the body length: a length of 122 means waiting for
    // 127 bytes. Returning true meanwhile lets the handshake loop simply come round again.
    if (raw_in_.size() < 5 || raw_in_.size() < 5u + be16(raw_in_.data() + 3)) return true;
    // The whole ServerHello record is here: keep the server's session id and give OpenSSL
    // the one it sent, so both transcripts hash the same bytes.
    constexpr std::size_t kIdLenAt = 5 + 4 + 2 + 32;
    // Only a handshake record (22) carrying a ServerHello (2) is edited; anything else, such as an
    // alert, goes through unchanged.
    if (raw_in_[0] == 22 && raw_in_[5] == 2 && raw_in_.size() > kIdLenAt) {
        const std::size_t len = raw_in_[kIdLenAt];
        server_session_id_.assign(raw_in_.begin() + kIdLenAt + 1, raw_in_.begin() + kIdLenAt + 1 + len);
        // OpenSSL aborts a TLS 1.3 handshake whose echoed session id differs from the one it sent.
        // The server's value was copied out above, before this overwrites it.
        if (len == client_session_id_.size())
            std::copy(client_session_id_.begin(), client_session_id_.end(), raw_in_.begin() + kIdLenAt + 1);
    }
    // Passes on everything buffered, including bytes beyond the first record. From here pump
    // writes straight to the BIO.
    BIO_write(r, raw_in_.data(), static_cast<int>(raw_in_.size()));
    raw_in_.clear();
    server_hello_done_ = true;
    return true;
}

void TestClient::send_plain(std::span<const std::uint8_t> bytes) {
    // SSL_write only fills the memory BIO; nothing reaches the socket until flush.
    SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    flush();
}

// Builds a 26-byte record (version, 16 uuid bytes, 8 time bytes, a zero) and XORs it with the
// leading bytes of the exporter output, which ties it to this TLS session.
void TestClient::send_auth(std::span<const std::uint8_t, 16> uuid, std::uint64_t unix_seconds,
                           std::uint8_t version) {
    const Bytes mask = exporter(32);
    Bytes rec;
    rec.push_back(version);
    rec.insert(rec.end(), uuid.begin(), uuid.end());
    // Low byte first: 0x0102 goes out as 02 01 and six zeros.
    for (int i = 0; i < 8; ++i) rec.push_back(static_cast<std::uint8_t>(unix_seconds >> (8 * i)));
    rec.push_back(0);
    for (std::size_t i = 0; i < rec.size() && i < mask.size(); ++i) rec[i] ^= mask[i];
    send_plain(rec);
}

// Writes two little-endian 16-bit lengths, frame and padding (zero here), then big-endian stream
// id, flags, big-endian payload length and payload. A 300-byte payload gives f = 309, sent as 35
// 01 00 00. f must fit 16 bits, so the payload can be at most 65526 bytes.
void TestClient::send_frame(std::uint32_t stream_id, std::uint8_t flags,
                            std::span<const std::uint8_t> payload) {
    const std::size_t f = 9 + payload.size();
    Bytes rec{static_cast<std::uint8_t>(f), static_cast<std::uint8_t>(f >> 8), 0, 0};
    for (int s = 24; s >= 0; s -= 8) rec.push_back(static_cast<std::uint8_t>(stream_id >> s));
    rec.push_back(flags);
    for (int s = 24; s >= 0; s -= 8) rec.push_back(static_cast<std::uint8_t>(payload.size() >> s));
    rec.insert(rec.end(), payload.begin(), payload.end());
    send_plain(rec);
}

// Reads until OpenSSL has no more to give, since data already moved into the BIO no longer makes
// the socket readable. A close_notify sets the same eof_ flag as a TCP close.
void TestClient::drain_tls() {
    for (;;) {
        std::uint8_t buf[16384];
        const int n = SSL_read(ssl_, buf, sizeof buf);
        if (n > 0) {
            plain_.insert(plain_.end(), buf, buf + n);
            continue;
        }
        if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) eof_ = true;
        // SSL_get_error consults the thread's error queue, so a leftover entry could distort the
        // verdict on a later call.
        ERR_clear_error();
        break;
    }
}

// Removes one frame from the front of plain_. If it is incomplete or its lengths disagree, the
// result is nullopt and plain_ is left as it was.
std::optional<TestFrame> TestClient::take_frame() {
    drain_tls();
    if (plain_.size() < 4) return std::nullopt;
    const std::size_t f = plain_[0] | (plain_[1] << 8), p = plain_[2] | (plain_[3] << 8);
    if (plain_.size() < 4 + f + p || f < 9) return std::nullopt;
    TestFrame fr;
    fr.stream_id = be32(plain_.data() + 4);
    fr.flags = plain_[8];
    const std::uint32_t len = be32(plain_.data() + 9);
    if (len + 9 != f) return std::nullopt;
    fr.payload.assign(plain_.begin() + 13, plain_.begin() + 13 + len);
    // Padding is dropped along with the frame: f = 14 and p = 3 yield a 5-byte payload and erase
    // 21 bytes.
    plain_.erase(plain_.begin(), plain_.begin() + static_cast<std::ptrdiff_t>(4 + f + p));
    return fr;
}

std::optional<TestFrame> TestClient::read_frame(std::chrono::milliseconds timeout) {
    // Frames set aside by read_frame_on arrived earlier, so they go out first.
    if (!held_.empty()) {
        auto f = std::move(held_.front());
        held_.erase(held_.begin());
        return f;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Tried before eof_ is checked, so frames buffered ahead of a close are still delivered.
        if (auto f = take_frame()) return f;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (eof_ || left.count() <= 0) return std::nullopt;
        pump(left);
    }
}

// Looks through the frames set aside earlier, then reads new ones, keeping those of other streams
// for later calls. The deadline is checked before any reading, so a zero timeout searches held_
// only.
std::optional<TestFrame> TestClient::read_frame_on(std::uint32_t stream_id,
                                                   std::chrono::milliseconds timeout) {
    for (auto it = held_.begin(); it != held_.end(); ++it)
        if (it->stream_id == stream_id) {
            auto f = std::move(*it);
            held_.erase(it);
            return f;
        }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::vector<TestFrame> others;
    std::optional<TestFrame> found;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        std::optional<TestFrame> f;
        if (auto t = take_frame()) f = std::move(t);
        else if (eof_) break;
        else {
            pump(left);
            continue;
        }
        if (f->stream_id == stream_id) {
            found = std::move(f);
            break;
        }
        others.push_back(std::move(*f));
    }
    // Reached on success, timeout and close alike, so no skipped frame is lost; appending keeps
    // arrival order.
    held_.insert(held_.end(), others.begin(), others.end());
    return found;
}

// Returns the plaintext without parsing frames, waiting the full duration unless the connection
// closes. Frames in held_ are not included, and plain_ is left empty.
Bytes TestClient::read_plain_for(std::chrono::milliseconds duration) {
    const auto deadline = std::chrono::steady_clock::now() + duration;
    for (;;) {
        drain_tls();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (eof_ || left.count() <= 0) break;
        pump(left);
    }
    Bytes out;
    out.swap(plain_);
    return out;
}

bool TestClient::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Discards complete frames while waiting; the drain inside take_frame is also what notices
        // a close_notify.
        while (take_frame()) {
        }
        if (eof_) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pump(left);
    }
}

// ---- echo peers -------------------------------------------------------------------------

struct TcpEcho::Impl {
    std::atomic<bool> stop{false};
    std::thread acceptor;
    // Guards conns, which the acceptor thread appends to.
    std::mutex mu;
    std::vector<std::thread> conns;
};

// The socket is already listening before the thread starts, so port_ is usable and clients can
// queue as soon as the constructor returns.
TcpEcho::TcpEcho() : impl_(std::make_unique<Impl>()) {
    fd_ = listen_loopback(SOCK_STREAM, port_);
    impl_->acceptor = std::thread([this] {
        while (!impl_->stop) {
            // The 50 ms poll limits how long an idle thread goes without looking at stop.
            if (!readable(fd_, 50)) continue;
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::lock_guard lock(impl_->mu);
            impl_->conns.emplace_back([this, c] {
                std::uint8_t buf[65536];
                while (!impl_->stop) {
                    if (!readable(c, 50)) continue;
                    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    // A short send ends the connection just as an error does.
                    if (::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
                }
                ::shutdown(c, SHUT_WR);
                ::close(c);
            });
        }
    });
}

TcpEcho::~TcpEcho() {
    impl_->stop = true;
    // The acceptor is joined first so that conns can no longer grow, which lets the loop below
    // walk it without the lock. The listening socket closes last because the acceptor polls it.
    impl_->acceptor.join();
    for (auto& t : impl_->conns) t.join();
    ::close(fd_);
}

struct UdpEcho::Impl {
    std::atomic<bool> stop{false};
    std::thread worker;
};

// One thread and one socket serve all senders, each datagram going back to the address it came
// from.
UdpEcho::UdpEcho() : impl_(std::make_unique<Impl>()) {
    fd_ = listen_loopback(SOCK_DGRAM, port_);
    impl_->worker = std::thread([this] {
        std::uint8_t buf[65536];
        while (!impl_->stop) {
            if (!readable(fd_, 50)) continue;
            sockaddr_storage from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
            // Zero is not an error here: an empty datagram is echoed too.
            if (n < 0) continue;
            ::sendto(fd_, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
    });
}

UdpEcho::~UdpEcho() {
    impl_->stop = true;
    // The join precedes the close so the worker never touches a closed descriptor.
    impl_->worker.join();
    ::close(fd_);
}

}  // namespace ref_upstream_test
