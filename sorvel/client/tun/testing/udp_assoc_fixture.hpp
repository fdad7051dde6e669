#pragma once
// The association relay's tests run it behind real pools over the reference upstream: a
// flow's parameters with its queue, the relay spawned on a strand of the runtime with
// its lines, counters and replies kept in memory, and a wait for its end.

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "base/net.hpp"
#include "base/target_addr.hpp"
#include "sorvel/client/pools/testing/fixture.hpp"
#include "sorvel/client/tun/testing/udp_reply.hpp"
#include "sorvel/client/tun/udp_assoc.hpp"
#include "tun-win/packet.hpp"

namespace client::tun::testing {

using namespace std::chrono_literals;
using base::Ipv4Addr;
using base::SocketAddr;
using base::TargetAddr;
using Bytes = std::vector<std::uint8_t>;

// The application's end of every flow.
inline const SocketAddr kApp{Ipv4Addr{{10, 7, 0, 2}}, 50001};

inline Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

class UdpAssocFixture : public pools::testing::PoolsFixture {
protected:
    // A flow to target:port over `upstream` with the first datagram `payload`; its queue's
    // sending end is queue_tx_.
    UdpAssocParams params(TargetAddr target, std::uint16_t port, SocketAddr orig_dst, Bytes payload,
                          bool dedicated = false, std::string upstream = "edge") {
        auto [tx, rx] = rt::Channel<tun_win::TunUdpDatagram>::bounded(256);
        queue_tx_ = std::move(tx);
        UdpAssocParams p;
        p.upstream_id = std::move(upstream);
        p.dedicated = dedicated;
        p.first_payload = std::move(payload);
        p.target = std::move(target);
        p.port = port;
        p.orig_dst = orig_dst;
        p.app_addr = kApp;
        p.idle_timeout = 10s;
        p.flow.queue = std::move(rx);
        p.flow.config = cfg_;
        p.flow.pools = pools_;
        p.flow.fake_ips = fake_ips_;
        return p;
    }

    void start_relay(UdpAssocParams p) {
        UdpAssocEnv env;
        env.tun_tx = tun_tx_;
        env.timing = timing_;
        env.counters = &counters_;
        env.diag = diag_.get();
        env.game_log = &game_log_;
        auto lines = lines_;
        if (!default_err_) {
            env.err = [lines](std::string_view line) {
                std::lock_guard lk(lines->mu);
                lines->lines.emplace_back(line);
            };
        }
        started_ = std::chrono::steady_clock::now();
        done_ = asio::co_spawn(rt::detail::new_strand(rt_.executor()), udp_association_relay(std::move(p), env),
                               asio::use_future);
    }

    // Waits for the relay's end; fails the test if it does not end in time.
    std::chrono::milliseconds finish(std::chrono::milliseconds within = 5s) {
        if (done_.wait_for(within) != std::future_status::ready) {
            ADD_FAILURE() << "the relay did not end";
            queue_tx_ = {};
            done_.wait();
        }
        done_.get();
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    }

    // Closes the flow's queue and waits for the relay's end.
    void close_and_finish() {
        queue_tx_ = {};
        finish();
    }

    bool send(SocketAddr dst, Bytes payload) {
        return queue_tx_.try_send(tun_win::TunUdpDatagram{std::move(payload), dst, kApp, {}}) == rt::SendResult::Ok;
    }

    std::optional<ReplyPacket> next_reply(std::chrono::milliseconds within = 3s) {
        const auto deadline = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto p = tun_rx_.try_recv()) return as_udp(*p);
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }

    // The relay's own lines.
    std::vector<std::string> lines() { return lines_->snapshot(); }

    std::shared_ptr<pools::UpstreamPools> pools_;
    std::shared_ptr<dns::FakeIpPool> fake_ips_ = std::make_shared<dns::FakeIpPool>();
    UdpAssocTiming timing_;
    diag::TransportCounters counters_;
    std::shared_ptr<upstream::testing::LineLog> lines_ = std::make_shared<upstream::testing::LineLog>();
    bool default_err_ = false;  // the relay's own lines go to the real standard error
    std::shared_ptr<upstream::testing::LineLog> game_lines_ = std::make_shared<upstream::testing::LineLog>();
    game::GamePolicyLog game_log_{clock_, [log = game_lines_](std::string_view line) {
                                      std::lock_guard lk(log->mu);
                                      log->lines.emplace_back(line);
                                  }};
    rt::Sender<tun_win::TunUdpDatagram> queue_tx_;
    tun_win::PacketSender tun_tx_;
    rt::Receiver<tun_win::TunPacket> tun_rx_ = [this] {
        auto [tx, rx] = rt::Channel<tun_win::TunPacket>::bounded(1024);
        tun_tx_ = std::move(tx);
        return std::move(rx);
    }();
    std::future<void> done_;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace client::tun::testing
