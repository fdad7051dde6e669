#include "tun-win/udp_ingress.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "base/bytes.hpp"
#include "base/net.hpp"

namespace tun_win {
namespace {

// Service discovery and name broadcasts of the local network (NetBIOS, SSDP,
// WS-Discovery, mDNS, LLMNR, a game launcher's LAN beacon): no relay has a use for them.
constexpr std::array<std::uint16_t, 8> kLocalDiscoveryPorts = {137, 138, 139, 1900, 3702, 5353, 5355, 27036};

bool is_dropped_destination(base::Ipv4Addr dst) {
    const auto o = dst.octets;
    const bool multicast = (o[0] & 0xF0) == 224;
    return multicast || dst == base::kDefaultAdapterBroadcast || dst == base::Ipv4Addr{{255, 255, 255, 255}};
}

std::atomic<std::size_t> g_live_reply_tasks{0};

// Counts a reply task for as long as its frame lives, however it ends: passed by value, it
// lives in the frame from the moment the frame is made, before the task first runs.
class LiveReplyTask {
public:
    LiveReplyTask() { g_live_reply_tasks.fetch_add(1, std::memory_order_relaxed); }
    LiveReplyTask(LiveReplyTask&& o) noexcept : counted_(std::exchange(o.counted_, false)) {}
    LiveReplyTask& operator=(LiveReplyTask&&) = delete;
    ~LiveReplyTask() {
        if (counted_) g_live_reply_tasks.fetch_sub(1, std::memory_order_relaxed);
    }

private:
    bool counted_ = true;
};

rt::Task<void> counted_reply_task(LiveReplyTask /*live*/, PacketSender outbound,
                                  rt::Receiver<std::vector<std::uint8_t>> replies, base::SocketAddr remote,
                                  base::SocketAddr app) {
    co_await udp_reply_task(std::move(outbound), std::move(replies), remote, app);
}

}  // namespace

namespace detail {

// What a flow's reply senders and its task handle share: until the first reply, the
// channel's receiving end and what the task will need; then the running task.
struct UdpReplyPath {
    std::mutex mu;
    bool ended = false;  // the handle is gone: nothing starts any more
    rt::Receiver<std::vector<std::uint8_t>> replies;
    rt::Executor executor;
    PacketSender outbound;
    base::SocketAddr remote;
    base::SocketAddr app;
    std::unique_ptr<rt::TaskSet<void>> task;  // set by the first reply

    void start() {
        std::lock_guard lk(mu);
        if (ended || task) return;
        task = std::make_unique<rt::TaskSet<void>>(executor);
        task->spawn(counted_reply_task(LiveReplyTask{}, std::move(outbound), std::move(replies), remote, app));
    }
};

}  // namespace detail

rt::SendResult TunUdpReplySender::try_send(std::vector<std::uint8_t> chunk) {
    if (!path_) return rt::SendResult::Closed;
    const rt::SendResult sent = tx_.try_send(std::move(chunk));
    if (sent == rt::SendResult::Ok) path_->start();
    return sent;
}

rt::Task<rt::SendResult> TunUdpReplySender::send(std::vector<std::uint8_t> chunk) {
    co_return try_send(std::move(chunk));
}

bool TunUdpReplySender::is_closed() const { return !path_ || tx_.is_closed(); }

std::pair<UdpReplyTask, TunUdpReplySender> UdpReplyTask::make(rt::Executor executor, PacketSender outbound,
                                                              base::SocketAddr remote, base::SocketAddr app) {
    auto [tx, rx] = rt::Channel<std::vector<std::uint8_t>>::unbounded();
    auto path = std::make_shared<detail::UdpReplyPath>();
    path->replies = std::move(rx);
    path->executor = std::move(executor);
    path->outbound = std::move(outbound);
    path->remote = remote;
    path->app = app;
    UdpReplyTask handle;
    handle.path_ = path;
    TunUdpReplySender sender;
    sender.tx_ = std::move(tx);
    sender.path_ = std::move(path);
    return {std::move(handle), std::move(sender)};
}

UdpReplyTask& UdpReplyTask::operator=(UdpReplyTask&& o) noexcept {
    if (this != &o) {
        end();
        path_ = std::move(o.path_);
    }
    return *this;
}

UdpReplyTask::~UdpReplyTask() { end(); }

bool UdpReplyTask::started() const {
    if (!path_) return false;
    std::lock_guard lk(path_->mu);
    return path_->task != nullptr;
}

void UdpReplyTask::end() {
    if (!path_) return;
    // Taken out under the lock, destroyed outside it: closing the channel drops queued
    // chunks, and destroying the set aborts the task.
    std::unique_ptr<rt::TaskSet<void>> task;
    rt::Receiver<std::vector<std::uint8_t>> replies;
    PacketSender outbound;
    {
        std::lock_guard lk(path_->mu);
        path_->ended = true;
        task = std::move(path_->task);
        replies = std::move(path_->replies);
        outbound = std::move(path_->outbound);
    }
    replies.close();
    path_.reset();
}

void dispatch_udp_ingress(base::Ipv4Addr source, base::Ipv4Addr destination,
                          std::span<const std::uint8_t> ip_payload, UdpFlowTable& flows,
                          const PacketSender& outbound, UdpIngressSender& ingress, const UdpIngressEnv& env) {
    if (destination.is_loopback()) return;
    base::ByteReader header(ip_payload);
    const std::uint16_t src_port = header.u16be();
    const std::uint16_t dst_port = header.u16be();
    const std::uint16_t udp_len = header.u16be();
    if (header.failed() || udp_len < kUdpHeaderLen || udp_len > ip_payload.size()) return;

    if (is_dropped_destination(destination) ||
        std::find(kLocalDiscoveryPorts.begin(), kLocalDiscoveryPorts.end(), dst_port) != kLocalDiscoveryPorts.end()) {
        env.counters.tun_udp_ingress_dropped.add();
        return;
    }

    const base::MonoTime now = env.clock.now();
    const FlowKey key{source, src_port, destination, dst_port};
    auto it = flows.find(key);
    if (it != flows.end() && it->second.reply.is_closed()) {
        flows.erase(it);  // its reply task has ended; ending it again is a no-op
        it = flows.end();
    }
    if (it == flows.end()) {
        auto [task, reply] = UdpReplyTask::make(env.executor, outbound, base::SocketAddr{destination, dst_port},
                                                base::SocketAddr{source, src_port});
        it = flows.insert(key, TunUdpFlow{std::move(reply), std::move(task), now});
    } else {
        flows.touch(it, now);
    }

    TunUdpDatagram datagram{
        std::vector<std::uint8_t>(ip_payload.begin() + kUdpHeaderLen, ip_payload.begin() + udp_len),
        base::SocketAddr{destination, dst_port},
        base::SocketAddr{source, src_port},
        it->second.reply,
    };
    switch (ingress.try_send(std::move(datagram))) {
        case rt::SendResult::Ok:
            return;
        case rt::SendResult::Full:
            env.diag->log_throttled("tun_udp_ingress_full",
                                    "tun-udp: ingress queue full, datagram dropped: no available capacity");
            break;
        case rt::SendResult::Closed:
            env.diag->log_throttled("tun_udp_ingress_closed",
                                    "tun-udp: ingress queue full, datagram dropped: channel closed");
            break;
    }
    env.counters.tun_udp_ingress_dropped.add();
}

rt::Task<void> udp_reply_task(PacketSender outbound, rt::Receiver<std::vector<std::uint8_t>> replies,
                              base::SocketAddr remote, base::SocketAddr app) {
    while (auto chunk = co_await replies.recv()) {
        // Cutting it would hand the application a datagram that looks whole and isn't.
        if (chunk->size() > kMaxUdpPayload) continue;
        TunPacket packet(build_udp_packet(base::v4_of(remote), remote.port, base::v4_of(app), app.port, *chunk));
        if (co_await send_tun_packet(outbound, std::move(packet)) == rt::SendResult::Closed) co_return;
    }
}

std::size_t live_udp_reply_tasks() { return g_live_reply_tasks.load(std::memory_order_relaxed); }

}  // namespace tun_win
