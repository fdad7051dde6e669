#pragma once
// The UDP side of the packet pump: captured IPv4/UDP packets are filtered, given one flow
// per 4-tuple, and handed to the UDP dispatcher without ever waiting. Each flow also has a
// reply channel whose task would turn reply chunks into IPv4/UDP packets back to the
// application; the program's UDP paths write their replies straight into the adapter and
// feed no reply channel (tests do), so a flow's reply task starts only at its first reply
// and in the running program none starts.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/env.hpp"
#include "base/net.hpp"
#include "diag/counters.hpp"
#include "diag/log.hpp"
#include "rt/channel.hpp"
#include "rt/runtime.hpp"
#include "rt/task_set.hpp"
#include "tun-win/packet.hpp"
#include "tun-win/packet_channel.hpp"

namespace tun_win {

namespace detail {
struct UdpReplyPath;
}

// The sending side of one flow's reply channel (unbounded): every vector sent through it
// leaves as one IPv4/UDP packet from the flow's remote end to the application. Copies are
// cheap; the channel stays open while any copy exists. A default-made sender is closed.
class TunUdpReplySender {
public:
    TunUdpReplySender() = default;

    // Queues `chunk` without waiting; Ok, or Closed once the flow's reply task has ended.
    rt::SendResult try_send(std::vector<std::uint8_t> chunk);
    // As try_send; the channel never fills, so this never waits either.
    rt::Task<rt::SendResult> send(std::vector<std::uint8_t> chunk);
    // True once the reply task has ended (or the flow was removed before its first reply).
    bool is_closed() const;

private:
    friend struct UdpReplyTask;
    rt::Sender<std::vector<std::uint8_t>> tx_;
    std::shared_ptr<detail::UdpReplyPath> path_;
};

// The handle of one flow's reply task. The task starts with the flow's first reply, not
// with its first datagram: nothing in the program replies through the channel today, and a
// flood of new flows would otherwise start (and, once the table replaces them, abort) a
// task per datagram, faster than the pump's own thread can run them. Destroying the handle
// aborts a started task, or closes the channel of one that never started; either way the
// channel's senders see it closed.
struct UdpReplyTask {
    UdpReplyTask() = default;
    UdpReplyTask(UdpReplyTask&&) noexcept = default;
    UdpReplyTask& operator=(UdpReplyTask&& o) noexcept;
    ~UdpReplyTask();

    // A reply channel whose task writes into `outbound`, from `remote` to `app`, started on
    // `executor`; the handle and the sender that feeds it.
    static std::pair<UdpReplyTask, TunUdpReplySender> make(rt::Executor executor, PacketSender outbound,
                                                           base::SocketAddr remote, base::SocketAddr app);
    // The flow has had its first reply, which started the task.
    bool started() const;

private:
    void end();
    std::shared_ptr<detail::UdpReplyPath> path_;
};

// One captured datagram on its way to the UDP dispatcher.
struct TunUdpDatagram {
    std::vector<std::uint8_t> payload;  // a copy, up to the UDP length field
    base::SocketAddr destination;       // where the application sent it (IPv4)
    base::SocketAddr source;            // the application's own end (IPv4)
    // The flow's reply channel; the dispatcher's paths reply through the adapter instead.
    TunUdpReplySender reply;
};

using UdpIngressSender = rt::Sender<TunUdpDatagram>;

// One entry of the pump's flow table. Destroying it ends the reply task (see UdpReplyTask).
struct TunUdpFlow {
    TunUdpReplySender reply;
    UdpReplyTask reply_task;
    base::MonoTime last_activity;  // the application's last datagram; replies don't count
};

// Flows the pump keeps at once. A flood of datagrams, each to a new destination, would
// otherwise cost an entry, a reply channel and a reply task per datagram until the sweep.
inline constexpr std::size_t kMaxTunUdpFlows = 4096;

// The pump's flows by 4-tuple, most recently active first. When it is full, a new flow
// takes the place of the least recently active one, whose reply task is ended: nothing
// writes into an entry's reply channel (replies go straight into the adapter), so the
// removal costs no datagram and no reply.
class UdpFlowTable {
    using Order = std::list<std::pair<FlowKey, TunUdpFlow>>;

public:
    using iterator = Order::iterator;
    using const_iterator = Order::const_iterator;

    explicit UdpFlowTable(std::size_t capacity = kMaxTunUdpFlows) : capacity_(capacity == 0 ? 1 : capacity) {}

    iterator find(const FlowKey& key) {
        auto it = index_.find(key);
        return it == index_.end() ? order_.end() : it->second;
    }
    const_iterator find(const FlowKey& key) const {
        auto it = index_.find(key);
        return it == index_.end() ? order_.end() : const_iterator(it->second);
    }
    const TunUdpFlow& at(const FlowKey& key) const { return index_.at(key)->second; }
    std::size_t count(const FlowKey& key) const { return index_.count(key); }

    // Makes `it` the most recently active flow as of `now`.
    void touch(iterator it, base::MonoTime now) {
        it->second.last_activity = now;
        order_.splice(order_.begin(), order_, it);
    }
    // Adds a flow the key does not have yet, first removing the least recently active one
    // when the table is full.
    iterator insert(const FlowKey& key, TunUdpFlow flow) {
        if (order_.size() >= capacity_) {
            index_.erase(order_.back().first);
            order_.pop_back();
        }
        order_.emplace_front(key, std::move(flow));
        index_.emplace(key, order_.begin());
        return order_.begin();
    }
    void erase(iterator it) {
        index_.erase(it->first);
        order_.erase(it);
    }
    // Removes every flow for which `pred(entry)` holds (entry.first the key, entry.second the flow).
    template <class Pred>
    std::size_t erase_if(Pred pred) {
        std::size_t removed = 0;
        for (auto it = order_.begin(); it != order_.end();) {
            if (pred(std::as_const(*it))) {
                index_.erase(it->first);
                it = order_.erase(it);
                ++removed;
            } else {
                ++it;
            }
        }
        return removed;
    }
    void clear() {
        index_.clear();
        order_.clear();
    }

    iterator begin() { return order_.begin(); }
    iterator end() { return order_.end(); }
    const_iterator begin() const { return order_.begin(); }
    const_iterator end() const { return order_.end(); }
    std::size_t size() const { return order_.size(); }
    std::size_t capacity() const { return capacity_; }

private:
    std::size_t capacity_;
    Order order_;
    std::unordered_map<FlowKey, iterator> index_;
};

// What the ingress step needs from the pump's surroundings. `executor` runs the reply
// tasks that start; tests give their own counters, clock and line sink. The hand-off failure lines go
// through a throttle of its own over `err` and `clock`: one line per reason every 10 s,
// since a flood would otherwise write one per datagram.
struct UdpIngressEnv {
    UdpIngressEnv(rt::Executor executor, const base::MonotonicClock& clock,
                  diag::TransportCounters& counters = diag::transport_counters(),
                  diag::LineSink err = [](std::string_view line) { diag::write_line_to(stderr, line); })
        : executor(std::move(executor)),
          clock(clock),
          counters(counters),
          diag(std::make_unique<diag::Diag>(base::process_env(), clock, std::move(err))) {}

    rt::Executor executor;
    const base::MonotonicClock& clock;
    diag::TransportCounters& counters;
    std::unique_ptr<diag::Diag> diag;
};

// Takes one captured UDP packet (`ip_payload` is the IPv4 payload, UDP header first).
// Loopback and malformed datagrams are ignored; broadcast, multicast and local-discovery
// ports are dropped and counted; the rest get their flow (made on first sight, with its
// reply channel, in place of the least recently active flow when the table is full) and are
// offered to `ingress` without waiting. A full or closed ingress channel costs the
// datagram and a count, and writes a throttled line; the flow stays.
void dispatch_udp_ingress(base::Ipv4Addr source, base::Ipv4Addr destination,
                          std::span<const std::uint8_t> ip_payload, UdpFlowTable& flows,
                          const PacketSender& outbound, UdpIngressSender& ingress, const UdpIngressEnv& env);

// Writes every reply chunk as one packet from `remote` to `app` into `outbound`, waiting
// for room. Ends when the reply channel is closed and empty or `outbound` is closed. A
// chunk longer than kMaxUdpPayload fits no packet and is dropped whole.
rt::Task<void> udp_reply_task(PacketSender outbound, rt::Receiver<std::vector<std::uint8_t>> replies,
                              base::SocketAddr remote, base::SocketAddr app);

// Reply tasks that the ingress step started and whose frames still exist, whether they
// have run yet or not (an aborted one counts until it has unwound). For tests.
std::size_t live_udp_reply_tasks();

}  // namespace tun_win
