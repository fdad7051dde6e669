/*
 * Plays a DNS server on loopback for tests, and builds and reads the messages they exchange. The
 * constructor starts one thread that loops: it sends the replies that have come due, takes at most
 * one query, records it under mu_ and queues what the script returns for it. The script runs on
 * that thread, so state it shares with a test needs its own synchronization. The builders append
 * to a byte vector in wire order, header first, and parse_reply walks the same layout back.
 */
#include "dns/testing/resolver.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "base/bytes.hpp"
#include "dns/wire.hpp"
#include "tests/support/portable_socket.hpp"

namespace dns::testing {
namespace {

int bind_loopback(bool ipv6, base::SocketAddr& bound) {
    const int fd = tavo_test::open_socket(ipv6 ? AF_INET6 : AF_INET, SOCK_DGRAM);
    if (fd < 0) throw std::runtime_error("socket");
    // Zeroed storage leaves the port at 0, so the system picks a free one and resolvers of tests
    // running side by side do not collide.
    sockaddr_storage ss{};
    tavo_test::sock_len len = 0;
    if (ipv6) {
        auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
        sa->sin6_family = AF_INET6;
        sa->sin6_addr = in6addr_loopback;
        len = sizeof(*sa);
    } else {
        auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
        sa->sin_family = AF_INET;
        sa->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(*sa);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) throw std::runtime_error("bind");
    // getsockname takes len as the room available and overwrites it with the length used, so it is
    // set back to the full storage size first.
    len = sizeof(ss);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (ipv6) {
        const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
        base::Ipv6Addr a;
        std::memcpy(a.octets.data(), &sa->sin6_addr, 16);
        bound = {a, ntohs(sa->sin6_port)};
    } else {
        const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
        bound = {base::Ipv4Addr::from_u32(ntohl(sa->sin_addr.s_addr)), ntohs(sa->sin_port)};
    }
    return fd;
}

// A reply waiting for its time. It keeps its own copy of the asker's address because the loop
// reads each query into a fresh one.
struct Pending {
    std::chrono::steady_clock::time_point due;
    std::vector<std::uint8_t> bytes;
    bool from_other_port;
    sockaddr_storage to;
    tavo_test::sock_len to_len;
};

}  // namespace

ScriptedResolver::ScriptedResolver(Script script, bool ipv6) : script_(std::move(script)) {
    fd_ = bind_loopback(ipv6, addr_);
    base::SocketAddr other;
    other_fd_ = bind_loopback(ipv6, other);
    // The thread takes queries without waiting on the socket: under Wine a wait on it now
    // and then never returns, time-out and arriving datagrams notwithstanding.
    if (!tavo_test::set_nonblocking(fd_, true)) throw std::runtime_error("non-blocking");
    // Started last: run() uses both descriptors and the script without a lock, so they must be set
    // before the thread exists.
    thread_ = std::thread([this] { run(); });
}

ScriptedResolver::~ScriptedResolver() {
    // The order matters: without the flag join would wait forever, and the descriptors may close
    // only once the thread has stopped using them. Replies still pending are dropped.
    stop_ = true;
    thread_.join();
    tavo_test::close_socket(fd_);
    tavo_test::close_socket(other_fd_);
}

std::vector<SeenQuery> ScriptedResolver::seen() const {
    std::lock_guard lk(mu_);
    return seen_;
}

std::vector<std::string> ScriptedResolver::seen_names() const {
    std::vector<std::string> names;
    for (const auto& q : seen()) names.push_back(q.name);
    return names;
}

void ScriptedResolver::run() {
    std::vector<Pending> pending;
    std::vector<std::uint8_t> buf(65536);
    while (!stop_) {
        const auto now = std::chrono::steady_clock::now();
        for (auto it = pending.begin(); it != pending.end();) {
            // A delay is a minimum: a reply leaves in the first round at or after its due time, so
            // one with delay 0 goes out before the next query is read.
            if (it->due <= now) {
                tavo_test::send_to(it->from_other_port ? other_fd_ : fd_, it->bytes.data(), it->bytes.size(),
                                   reinterpret_cast<const sockaddr*>(&it->to), it->to_len);
                it = pending.erase(it);
            } else {
                ++it;
            }
        }
        sockaddr_storage from{};
        tavo_test::sock_len from_len = sizeof(from);
        const auto n = tavo_test::recv_from(fd_, buf.data(), buf.size(), reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 0) {
            // The pause keeps an idle loop from spinning, yet is short enough that due replies and
            // stop_ are noticed soon.
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            continue;
        }
        SeenQuery q;
        q.bytes.assign(buf.begin(), buf.begin() + n);
        // A datagram that does not parse is still recorded and given to the script, with an empty
        // name and qtype 0.
        if (auto parsed = parse_dns_question(q.bytes)) {
            q.name = parsed->name;
            q.qtype = parsed->qtype;
        }
        {
            // Recorded before any reply is queued, so a test holding a reply finds its query in
            // seen(). The lock ends before the script runs, which may therefore call seen()
            // itself.
            std::lock_guard lk(mu_);
            seen_.push_back(q);
        }
        for (auto& s : script_(q)) {
            pending.push_back(Pending{std::chrono::steady_clock::now() + s.delay, std::move(s.bytes),
                                      s.from_other_port, from, from_len});
        }
    }
}

Record a_record(base::Ipv4Addr addr) { return Record{kTypeA, {addr.octets.begin(), addr.octets.end()}}; }

Record aaaa_record(base::Ipv6Addr addr) { return Record{kTypeAaaa, {addr.octets.begin(), addr.octets.end()}}; }

Record cname_record(const std::string& target) {
    Record r{5, {}};
    std::size_t pos = 0;
    while (pos < target.size()) {
        // For the last label find returns npos, which min cuts to the end of the string. "a.bc"
        // becomes 1 a 2 b c 0, and "a." encodes the same as "a".
        const auto dot = std::min(target.find('.', pos), target.size());
        r.data.push_back(static_cast<std::uint8_t>(dot - pos));
        r.data.insert(r.data.end(), target.begin() + static_cast<std::ptrdiff_t>(pos),
                      target.begin() + static_cast<std::ptrdiff_t>(dot));
        pos = dot + 1;
    }
    r.data.push_back(0);
    return r;
}

std::vector<std::uint8_t> question_bytes(std::span<const std::uint8_t> msg) {
    auto q = parse_dns_question(msg);
    if (!q) return {};
    // question_end lies just past the name; the 4 bytes after it are type and class.
    return {msg.begin() + static_cast<std::ptrdiff_t>(q->question_start),
            msg.begin() + static_cast<std::ptrdiff_t>(q->question_end + 4)};
}

std::vector<std::uint8_t> make_reply(std::span<const std::uint8_t> query, std::uint8_t rcode,
                                     const std::vector<Record>& records, std::optional<std::uint16_t> ancount) {
    std::vector<std::uint8_t> out;
    // The rcode is or-ed into the low four flag bits, so it must stay below 16. An ancount
    // override changes the header alone; all records are still written.
    write_dns_header(DnsHeader{.id = base::ByteReader(query).u16be(),
                               .flags = static_cast<std::uint16_t>(kFlagQr | kFlagRd | kFlagRa | rcode),
                               .qdcount = 1,
                               .ancount = ancount.value_or(static_cast<std::uint16_t>(records.size()))},
                     out);
    const auto q = question_bytes(query);
    out.insert(out.end(), q.begin(), q.end());
    base::ByteWriter w(out);
    for (const auto& r : records) {
        // The top two bits mark a pointer and the rest is offset 12, where the question starts
        // right after the header.
        w.u16be(0xC00C);  // pointer to the question name
        w.u16be(r.type);
        w.u16be(kClassIn);
        w.u32be(r.ttl);
        w.u16be(static_cast<std::uint16_t>(r.data.size()));
        w.bytes(r.data);
    }
    return out;
}

std::vector<std::uint8_t> make_query(std::uint16_t id, const std::string& name, std::uint16_t qtype,
                                     std::uint16_t qdcount) {
    std::vector<std::uint8_t> out;
    // qdcount goes into the header only; one question is written whatever its value.
    write_dns_header(DnsHeader{.id = id, .flags = kFlagRd, .qdcount = qdcount}, out);
    const auto labels = cname_record(name).data;
    base::ByteWriter w(out);
    w.bytes(labels);
    w.u16be(qtype);
    w.u16be(kClassIn);
    return out;
}

std::optional<ParsedReply> parse_reply(std::span<const std::uint8_t> reply) {
    const auto header = read_dns_header(reply);
    if (!header) return std::nullopt;
    ParsedReply out;
    out.id = header->id;
    out.flags = header->flags;
    out.rcode = static_cast<std::uint8_t>(out.flags & 0x0F);
    out.qdcount = header->qdcount;
    base::ByteReader r(reply);
    r.skip(kDnsHeaderLen);
    if (out.qdcount > 0) {
        auto q = parse_dns_question(reply);
        if (!q) return std::nullopt;
        // question_end counts from the start of the message, but the header is already skipped.
        // For "a.bc" it is 18, so 18 + 4 - 12 = 10 bytes are passed over.
        r.skip(q->question_end + 4 - kDnsHeaderLen);
        out.question.assign(reply.begin() + static_cast<std::ptrdiff_t>(q->question_start),
                            reply.begin() + static_cast<std::ptrdiff_t>(q->question_end + 4));
    }
    for (std::uint16_t i = 0; i < header->ancount; ++i) {
        for (;;) {
            const std::uint8_t len = r.u8();
            if (r.failed()) return std::nullopt;
            if (len == 0) break;
            // A length byte with both top bits set begins a two-byte pointer, which ends the name
            // without a zero byte.
            if (len >= 192) {
                r.skip(1);
                break;
            }
            r.skip(len);
        }
        ParsedAnswer a;
        a.type = r.u16be();
        r.skip(2);  // class
        a.ttl = r.u32be();
        const auto rdata = r.take(r.u16be());
        if (r.failed()) return std::nullopt;
        a.data.assign(rdata.begin(), rdata.end());
        out.answers.push_back(std::move(a));
    }
    // Leftover bytes make the reply malformed, so an ancount lower than the records present is
    // rejected, as is one that is too high.
    if (!r.empty()) return std::nullopt;
    return out;
}

base::Ipv4Addr answer_v4(const ParsedAnswer& a) {
    base::Ipv4Addr addr;
    // Data of another length, such as a 16-byte AAAA, leaves the default address.
    if (a.data.size() == 4) std::copy(a.data.begin(), a.data.end(), addr.octets.begin());
    return addr;
}

}  // namespace dns::testing
