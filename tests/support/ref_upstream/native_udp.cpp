/*
 * Seals and opens association datagrams with AES-256-GCM and relays them between clients and IPv4
 * UDP targets. A packet enters through receive_loop, and handle finds the key that opens it, finds
 * or creates its session, drops repeats, resolves the target and sends the payload from the
 * session's own socket. A downstream coroutine per session seals what comes back under that
 * session's key and sends it from the listening socket. The coroutines share the sessions and the
 * reply counter without locks, so they must stay on one strand. Keys must be loaded before the
 * receive loop is spawned.
 */
#include "tests/support/ref_upstream/native_udp.hpp"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <asio.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <set>

#include "base/asio_net.hpp"
#include "base/random.hpp"
#include "rt/socket_io.hpp"
#include "sorvel/protocol_constants.hpp"

namespace ref_upstream {

using asio::ip::udp;

namespace {

constexpr std::array<std::uint8_t, 5> kMagicVersion{'K', 'V', 'T', 'U', 0x31};
// Counters remembered per association for the duplicate test.
constexpr std::size_t kSeenCounters = 4096;

// Lets unique_ptr free the cipher context on each return path, including the failed ones.
struct CtxFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// Fills from the end: the lowest byte goes to out[7], then the value shifts down.
// 0x0102030405060708 is stored as 01 02 03 04 05 06 07 08.
void put_u64(std::uint8_t* out, std::uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<std::uint8_t>(v);
        v >>= 8;
    }
}

std::uint64_t get_u64(const std::uint8_t* in) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | in[i];
    return v;
}

}  // namespace

// The label comes first and the UUID after it, and the digest's 32 bytes fill the AES-256 key
// exactly. Changing the label or the order gives keys under which the other side's packets no
// longer open.
NativeKey native_key_for(std::span<const std::uint8_t, 16> uuid) {
    const auto& label = sorvel::protocol::NATIVE_UDP_KEY_LABEL;
    std::vector<std::uint8_t> msg(label.begin(), label.end());
    msg.insert(msg.end(), uuid.begin(), uuid.end());
    NativeKey key{};
    SHA256(msg.data(), msg.size(), key.data());
    return key;
}

std::optional<std::vector<std::uint8_t>> seal_native(const NativeKey& key, std::span<const std::uint8_t, 4> prefix,
                                                     std::uint64_t counter, const Datagram& d) {
    auto plain = encode_datagram(d);
    if (!plain) return std::nullopt;
    // Sized once for the whole packet, 17 + plaintext + 16 bytes, as GCM ciphertext is as long as
    // its plaintext. The cipher then writes straight into place.
    std::vector<std::uint8_t> out(kNativeHeader + plain->size() + kNativeTag);
    std::copy(kMagicVersion.begin(), kMagicVersion.end(), out.begin());
    // The prefix fills bytes 5 to 8 and the counter bytes 9 to 16. Together they are the 12-byte
    // nonce, which is why the cipher is handed out.data() + 5 below. A prefix and counter pair
    // must not be used twice under one key, and keeping to that is up to the caller.
    std::copy(prefix.begin(), prefix.end(), out.begin() + 5);
    put_u64(out.data() + 9, counter);
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // The steps depend on each other: the cipher is selected before the nonce length is set, the
    // length before key and nonce are loaded, and the tag can be read only after the final call.
    // The chain stops at the first failure, including a context that could not be allocated.
    const bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                    EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), out.data() + 5) == 1 &&
                    EVP_EncryptUpdate(ctx.get(), out.data() + kNativeHeader, &len, plain->data(),
                                      static_cast<int>(plain->size())) == 1 &&
                    EVP_EncryptFinal_ex(ctx.get(), out.data() + kNativeHeader + len, &len) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kNativeTag,
                                        out.data() + out.size() - kNativeTag) == 1;
    if (!ok) return std::nullopt;
    return out;
}

std::optional<std::pair<NativeHeader, Datagram>> open_native(const NativeKey& key,
                                                             std::span<const std::uint8_t> packet) {
    // The length test comes first because both the comparison and the subtraction below rely on
    // it. The shortest packet that passes has 33 bytes and gives n = 0.
    if (packet.size() < kNativeHeader + kNativeTag ||
        !std::equal(kMagicVersion.begin(), kMagicVersion.end(), packet.begin()))
        return std::nullopt;
    const std::size_t n = packet.size() - kNativeHeader - kNativeTag;
    // The spare byte keeps data() non-null when n is 0. OpenSSL takes a null output pointer to
    // mean that the input is associated data. The byte is cut off again by the resize below.
    std::vector<std::uint8_t> plain(n + 1);
    // Copied out because the control call takes a pointer to non-const memory, while the packet is
    // read-only.
    std::array<std::uint8_t, kNativeTag> tag;
    std::copy(packet.end() - kNativeTag, packet.end(), tag.begin());
    Ctx ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    const bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
                    EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), packet.data() + 5) == 1 &&
                    EVP_DecryptUpdate(ctx.get(), plain.data(), &len, packet.data() + kNativeHeader,
                                      static_cast<int>(n)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kNativeTag, tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx.get(), plain.data() + len, &len) == 1;
    // The final call is what checks the tag, so the decrypted bytes are not decoded before it has
    // succeeded.
    if (!ok) return std::nullopt;
    plain.resize(n);
    auto d = decode_datagram(plain);
    if (!d) return std::nullopt;
    NativeHeader h;
    std::copy(packet.begin() + 5, packet.begin() + 9, h.prefix.begin());
    h.counter = get_u64(packet.data() + 9);
    return std::pair{h, std::move(*d)};
}

namespace {

// One association of one client address.
struct Session {
    explicit Session(const asio::strand<asio::io_context::executor_type>& ex) : sock(ex) {}
    udp::endpoint client;
    std::uint32_t assoc_id = 0;
    std::size_t user = 0;  // index of the key that opened it
    udp::socket sock;
    // The set answers whether a prefix and counter were seen, and the deque keeps the same pairs
    // in order of arrival so that the oldest can be evicted. The two must be changed together.
    std::set<std::pair<std::array<std::uint8_t, 4>, std::uint64_t>> seen;
    std::deque<std::pair<std::array<std::uint8_t, 4>, std::uint64_t>> seen_order;
};

}  // namespace

struct NativeUdpRelay::Impl : std::enable_shared_from_this<NativeUdpRelay::Impl> {
    Impl(asio::io_context& io, const Options& o, EventSink e)
        : opt(o), events(std::move(e)), strand(asio::make_strand(io)), sock(strand) {}

    // Held by reference, so the caller's Options must outlive the relay and its coroutines.
    const Options& opt;
    EventSink events;
    asio::strand<asio::io_context::executor_type> strand;
    udp::socket sock;
    // In the order of opt.users. Session::user is an index into this list, so it must not be
    // reordered once sessions exist.
    std::vector<NativeKey> keys;
    std::array<std::uint8_t, 4> prefix{};
    // Part of the nonce of each reply. All sessions draw from this one counter, so two replies
    // never share a nonce even when they are sealed under the same user's key.
    std::uint64_t counter = 1;
    std::map<std::pair<udp::endpoint, std::uint32_t>, std::shared_ptr<Session>> sessions;

    asio::awaitable<void> receive_loop();
    asio::awaitable<void> downstream(std::shared_ptr<Session> s);
    void handle(const udp::endpoint& from, std::span<const std::uint8_t> packet);
    std::optional<asio::ip::address> resolve(const std::string& who, const Target& t);
};

// Gives the address to send to, or nothing after reporting the reason as an event. Names go
// through the configured resolver only; without one, a name does not resolve. If a name has
// several addresses, the first is used.
std::optional<asio::ip::address> NativeUdpRelay::Impl::resolve(const std::string& who, const Target& t) {
    asio::ip::address addr;
    if (auto* v4 = std::get_if<Ipv4Target>(&t)) {
        addr = asio::ip::address_v4(v4->octets);
    } else if (auto* v6 = std::get_if<Ipv6Target>(&t)) {
        addr = asio::ip::address_v6(v6->octets);
    } else {
        const auto& name = std::get<DomainTarget>(t).name;
        auto found = opt.resolver ? opt.resolver(name) : std::vector<base::IpAddr>{};
        if (found.empty()) {
            events(fmt::format("native {}: {} does not resolve", who, name));
            return std::nullopt;
        }
        addr = base::to_asio(found.front());
    }
    // Tested on the resolved address, so a name mapped to an outside address is refused just like
    // a literal one.
    if (!opt.allow_non_loopback && !addr.is_loopback()) {
        events(fmt::format("native {}: target {} refused (not loopback)", who, addr.to_string()));
        return std::nullopt;
    }
    return addr;
}

// Takes one packet through to its target. The tests search for parts of the event texts, so their
// wording is relied on.
void NativeUdpRelay::Impl::handle(const udp::endpoint& from, std::span<const std::uint8_t> packet) {
    const std::string who = fmt::format("{}:{}", from.address().to_string(), from.port());
    std::optional<std::pair<NativeHeader, Datagram>> opened;
    std::size_t user = 0;
    for (; user < keys.size() && !opened; ++user) opened = open_native(keys[user], packet);
    if (!opened) {
        events(fmt::format("native {}: {} bytes open under no user's key", who, packet.size()));
        return;
    }
    // The loop steps `user` once more after the key that fits. If keys[1] opens the packet, the
    // loop ends with user at 2, and this brings it back to 1.
    --user;
    auto& [head, d] = *opened;
    // Creates an empty slot when the client address and association id are new. The user is not
    // part of the map key: a session keeps the key that first opened it for its replies.
    auto& slot = sessions[{from, d.assoc_id}];
    if (!slot) {
        slot = std::make_shared<Session>(strand);
        slot->client = from;
        slot->assoc_id = d.assoc_id;
        slot->user = user;
        std::error_code ec;
        slot->sock.open(udp::v4(), ec);
        if (!ec)
            slot->sock.bind(udp::endpoint(opt.allow_non_loopback ? asio::ip::address_v4::any()
                                                                 : asio::ip::address_v4::loopback(),
                                          0),
                            ec);
        if (ec) {
            events(fmt::format("native {}: assoc {}: UDP socket: {}", who, d.assoc_id, ec.message()));
            // Leaving the entry would make the next packet find a session without a working
            // socket. Once it is erased, that packet tries again. `slot` refers into the map and
            // must not be touched after this.
            sessions.erase({from, d.assoc_id});
            return;
        }
        events(fmt::format("native {}: assoc {} opened", who, d.assoc_id));
        asio::co_spawn(strand, downstream(slot), asio::detached);
    }
    Session& s = *slot;
    const auto seen_key = std::pair{head.prefix, head.counter};
    // Checked before the payload and target are looked at, so keepalives and refused targets use
    // up their counters as well.
    if (!s.seen.insert(seen_key).second) {
        events(fmt::format("native {}: assoc {} duplicate counter {} dropped", who, d.assoc_id, head.counter));
        return;
    }
    s.seen_order.push_back(seen_key);
    // Bounds the memory of a session: the 4097th pair pushes out the oldest one.
    if (s.seen_order.size() > kSeenCounters) {
        s.seen.erase(s.seen_order.front());
        s.seen_order.pop_front();
    }
    if (d.payload.empty()) {
        events(fmt::format("native {}: assoc {} keepalive", who, d.assoc_id));
        return;
    }
    auto addr = resolve(who, d.target);
    // The session's socket is IPv4, so an IPv6 address ends here, without an event.
    if (!addr || !addr->is_v4()) return;
    std::error_code ec;
    s.sock.send_to(asio::buffer(d.payload), udp::endpoint(*addr, d.port), 0, ec);
    if (ec) {
        events(fmt::format("native {}: assoc {} send to {}:{} failed: {}", who, d.assoc_id, addr->to_string(),
                           d.port, ec.message()));
        return;
    }
    events(fmt::format("native {}: assoc {} relayed {} bytes to {}:{}", who, d.assoc_id, d.payload.size(),
                       target_text(d.target), d.port));
}

asio::awaitable<void> NativeUdpRelay::Impl::receive_loop() {
    // Keeps Impl alive for as long as the coroutine runs, whatever happens to the relay object
    // that started it.
    auto self = shared_from_this();
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await sock.async_receive_from(asio::buffer(buf), from, rt::kAsTuple);
        if (ec == asio::error::operation_aborted || !sock.is_open()) co_return;
        // Other errors do not end the loop, so one failed receive does not stop the relay for all
        // clients.
        if (ec) continue;
        handle(from, std::span(buf.data(), n));
    }
}

asio::awaitable<void> NativeUdpRelay::Impl::downstream(std::shared_ptr<Session> s) {
    auto self = shared_from_this();
    const std::string who = fmt::format("{}:{}", s->client.address().to_string(), s->client.port());
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
        udp::endpoint from;
        auto [ec, n] = co_await s->sock.async_receive_from(asio::buffer(buf), from, rt::kAsTuple);
        // Also looks at the listening socket, since replies leave through it and there is nothing
        // left to do once it is closed.
        if (ec == asio::error::operation_aborted || !s->sock.is_open() || !sock.is_open()) co_return;
        if (ec) continue;
        if (opt.faults.native_silent) {
            events(fmt::format("native {}: assoc {} reply of {} bytes withheld", who, s->assoc_id, n));
            continue;
        }
        // Session 9 answers as association 10 under this fault. The packet still opens under the
        // user's key, so the wrong id is what the client has to notice.
        const std::uint32_t assoc = opt.faults.native_foreign_assoc ? s->assoc_id + 1 : s->assoc_id;
        auto v4 = from.address().is_v4() ? from.address().to_v4() : asio::ip::address_v4::any();
        // The reply names the address the datagram really came from, not the target the client
        // asked for. A client that sent to a name therefore gets an IP address back.
        Datagram d{assoc, Ipv4Target{v4.to_bytes()}, from.port(), std::vector<std::uint8_t>(buf.begin(), buf.begin() + n)};
        // The counter moves on even when sealing fails, so a value is not tried a second time.
        auto packet = seal_native(keys[s->user], prefix, counter++, d);
        if (!packet) continue;
        // Flips one bit in the tag, the packet's last 16 bytes. Header and length stay right, and
        // only the authentication fails.
        if (opt.faults.native_garbage_replies) packet->back() ^= 0x01;
        std::error_code sec;
        sock.send_to(asio::buffer(*packet), s->client, 0, sec);
        events(fmt::format("native {}: assoc {} reply of {} bytes from {}:{}{}", who, s->assoc_id, n,
                           v4.to_string(), from.port(), sec ? " failed: " + sec.message() : std::string()));
    }
}

std::expected<std::shared_ptr<NativeUdpRelay>, std::string> NativeUdpRelay::start(asio::io_context& io,
                                                                                  const Options& opt,
                                                                                  base::SocketAddr listen,
                                                                                  EventSink events) {
    auto impl = std::make_shared<Impl>(io, opt, std::move(events));
    for (const auto& u : opt.users) impl->keys.push_back(native_key_for(u));
    base::random_fill(impl->prefix);
    std::error_code ec;
    const auto ep = base::to_endpoint<udp>(listen);
    impl->sock.open(ep.protocol(), ec);
    if (!ec) impl->sock.bind(ep, ec);
    if (ec) return std::unexpected(fmt::format("native UDP on {}: {}", listen.to_string(), ec.message()));
    // Spawned only after the bind has succeeded, so a failed start leaves no coroutine behind.
    asio::co_spawn(impl->strand, impl->receive_loop(), asio::detached);
    return std::shared_ptr<NativeUdpRelay>(new NativeUdpRelay(std::move(impl)));
}

// The coroutines hold Impl themselves, so letting go of impl_ is not enough to end them. Closing
// the sockets is what cancels their pending receives.
NativeUdpRelay::~NativeUdpRelay() {
    // Closing from outside the strand is safe only once the io threads have stopped, which
    // the server does before it lets the relay go.
    std::error_code ec;
    impl_->sock.close(ec);
    for (auto& [k, s] : impl_->sessions) s->sock.close(ec);
}

}  // namespace ref_upstream
