// The association relay across a real interface: in a child namespace, the reference
// upstream (allowed past loopback) sends the flow's datagrams over a veth pair to UDP
// echo peers on public-looking addresses in a second namespace, and their replies come
// back into an in-memory adapter channel.

#include "sorvel/client/tun/testing/udp_assoc_fixture.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "tests/support/child_netns.hpp"

namespace client::tun {
namespace {

using namespace client::tun::testing;

// This namespace's end of the veth pair; every datagram the upstream relays leaves from it.
const Ipv4Addr kVethHere{{192, 0, 2, 1}};
// Peers behind the veth, on the far namespace's loopback: two public-looking hosts, and a
// private one the flow must never reach through the tunnel although the upstream could.
const Ipv4Addr kPeerA{{198, 51, 100, 7}};
const Ipv4Addr kPeerB{{203, 0, 113, 9}};
const Ipv4Addr kLan{{10, 9, 0, 1}};
constexpr std::uint16_t kStun = 3478;
constexpr std::uint16_t kNamedPort = 3479;  // the named peer, on kPeerA beside the other
// A peer on kPeerB that answers from another port than the one it was sent to.
constexpr std::uint16_t kAskedPort = 3481;
constexpr std::uint16_t kAnswerPort = 3480;
constexpr std::string_view kPeerName = "peer.test";

int bound_udp_socket(Ipv4Addr addr, std::uint16_t port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    std::memcpy(&sa.sin_addr, addr.octets.data(), 4);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    return fd;
}

// A UDP peer on addr:port that answers every datagram with the same bytes, from that
// port or, as some servers do, from `answer_port` on the same address, and notes the
// source addresses it heard from.
class Echo {
public:
    Echo(Ipv4Addr addr, std::uint16_t port, std::uint16_t answer_port = 0) {
        fd_ = bound_udp_socket(addr, port);
        answer_fd_ = answer_port == 0 ? fd_ : bound_udp_socket(addr, answer_port);
        worker_ = std::thread([this] {
            std::vector<std::uint8_t> buf(65536);
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) != 1) continue;
                sockaddr_in from{};
                socklen_t flen = sizeof from;
                const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &flen);
                if (n < 0) continue;
                {
                    std::lock_guard lk(mu_);
                    Ipv4Addr src;
                    std::memcpy(src.octets.data(), &from.sin_addr, 4);
                    sources_.insert(src);
                    ++received_;
                }
                ::sendto(answer_fd_, buf.data(), static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), flen);
            }
        });
    }
    ~Echo() {
        stop_ = true;
        worker_.join();
        if (answer_fd_ != fd_) ::close(answer_fd_);
        ::close(fd_);
    }
    int received() const {
        std::lock_guard lk(mu_);
        return received_;
    }
    std::set<Ipv4Addr> sources() const {
        std::lock_guard lk(mu_);
        return sources_;
    }

private:
    int fd_ = -1;
    int answer_fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mu_;
    int received_ = 0;
    std::set<Ipv4Addr> sources_;
    std::thread worker_;
};

class UdpAssocAcrossVeth : public UdpAssocFixture {
protected:
    // The reference upstream, free to reach the peers, resolving kPeerName to kPeerA; the
    // pools over it.
    void start() {
        ref_upstream::Options o = server_options();
        o.allow_non_loopback = true;
        o.resolver = [](std::string_view name) {
            return name == kPeerName ? std::vector<base::IpAddr>{kPeerA} : std::vector<base::IpAddr>{};
        };
        start_server(std::move(o));
        pools_ = make_pools(pools_config({good("edge")}));
    }
};

// One flow talks to peers by address and to one by a fake IP, across the veth. Each
// reply comes back from where the application sent: the peer's own address and port,
// or the fake IP. A later datagram to a private address the upstream could reach is
// dropped with its line, and the flow goes on.
TEST_F(UdpAssocAcrossVeth, RepliesFromPeersBehindARealInterfaceComeFromWhereTheApplicationSent) {
    if (!tavo_test::run_in_child_netns()) return;
    tavo_test::VethPeer veth("assoc0", "assoc1");
    ASSERT_EQ(tavo_test::run_command({"ip", "addr", "add", "192.0.2.1/24", "dev", "assoc0"}), 0);
    ASSERT_EQ(veth.run({"ip", "addr", "add", "192.0.2.2/24", "dev", "assoc1"}), 0);
    for (const char* net : {"198.51.100.0/24", "203.0.113.0/24", "10.9.0.0/24"})
        ASSERT_EQ(tavo_test::run_command({"ip", "route", "add", net, "via", "192.0.2.2"}), 0);
    for (const char* a : {"198.51.100.7/32", "203.0.113.9/32", "10.9.0.1/32"})
        ASSERT_EQ(veth.run({"ip", "addr", "add", a, "dev", "lo"}), 0);
    std::unique_ptr<Echo> peer_a, peer_b, named, other_port, lan;
    veth.on_peer([&] {
        peer_a = std::make_unique<Echo>(kPeerA, kStun);
        peer_b = std::make_unique<Echo>(kPeerB, kStun);
        named = std::make_unique<Echo>(kPeerA, kNamedPort);
        other_port = std::make_unique<Echo>(kPeerB, kAskedPort, kAnswerPort);
        lan = std::make_unique<Echo>(kLan, kStun);
    });
    const Ipv4Addr fake = fake_ips_->allocate(std::string(kPeerName));
    start();

    start_relay(params(TargetAddr::ipv4(kPeerA), kStun, {kPeerA, kStun}, bytes("first")));
    const struct {
        const char* name;
        SocketAddr dst;  // where the application sends; none for the first datagram
        Bytes payload;
        SocketAddr reply_from;  // the source of its reply in the adapter
        SocketAddr dropped_before{};  // a datagram sent just before, to be dropped
    } steps[] = {
        {"the first datagram, by address", {}, bytes("first"), {kPeerA, kStun}},
        {"a second peer, by address", {kPeerB, kStun}, bytes("second"), {kPeerB, kStun}},
        // The upstream reports the reply from kPeerA:3479, to which the flow never sent by
        // address: it comes back from the fake IP the application wrote to.
        {"a peer by its fake IP", {fake, kNamedPort}, bytes("named"), {fake, kNamedPort}},
        // Nothing was sent to kPeerB:3480, by address or by name: the reply keeps its port
        // and takes the address the flow's first datagram went to.
        {"a peer answering from another port", {kPeerB, kAskedPort}, bytes("other"), {kPeerA, kAnswerPort}},
        {"the first peer again, after a private target", {kPeerA, kStun}, bytes("again"), {kPeerA, kStun},
         {kLan, kStun}},
    };
    std::uint64_t bytes_relayed = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.name);
        if (s.dropped_before.port != 0) {
            ASSERT_TRUE(send(s.dropped_before, bytes("lan")));
        }
        if (s.dst.port != 0) {
            ASSERT_TRUE(send(s.dst, s.payload));
        }
        auto reply = next_reply();
        ASSERT_TRUE(reply);
        EXPECT_EQ((SocketAddr{reply->src, reply->src_port}.to_string()), s.reply_from.to_string());
        EXPECT_EQ((SocketAddr{reply->dst, reply->dst_port}.to_string()), kApp.to_string());
        EXPECT_EQ(reply->payload, s.payload);
        bytes_relayed += s.payload.size();
    }
    close_and_finish();

    EXPECT_EQ(peer_a->received(), 2);
    EXPECT_EQ(peer_b->received(), 1);
    EXPECT_EQ(named->received(), 1);
    EXPECT_EQ(other_port->received(), 1);
    EXPECT_EQ(lan->received(), 0) << "a private target never enters the tunnel";
    for (const Echo* e : {peer_a.get(), peer_b.get(), named.get(), other_port.get()})
        EXPECT_EQ(e->sources(), std::set<Ipv4Addr>{kVethHere}) << "relayed across the veth, not loopback";
    EXPECT_EQ(diag_log_->snapshot(),
              std::vector<std::string>{"tun-udp: direct UDP requested for private/local target 10.9.0.1:3478; "
                                       "dropped because direct UDP egress is not implemented"});
    EXPECT_TRUE(lines_->snapshot().empty());
    EXPECT_EQ(counters_.tun_udp_flows_opened.load(), 1u);
    EXPECT_EQ(counters_.data_bytes_sent.load(), bytes_relayed);
    EXPECT_EQ(counters_.data_bytes_received.load(), bytes_relayed);
    EXPECT_EQ(counters_.tun_udp_replies_sent.load(), std::size(steps));
    EXPECT_EQ(counters_.tun_udp_replies_dropped.load(), 0u);
}

}  // namespace
}  // namespace client::tun
