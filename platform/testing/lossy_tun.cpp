/*
 * Wraps a TUN driver so that packets of the sessions reached through it pass a shared set of
 * rules. The loader wraps the driver, the driver wraps the adapters it opens or creates, and an
 * adapter wraps the sessions it starts; all hand on the same rules object, so the counts add up
 * across sessions. An outgoing packet is built in the wrapper's own buffer, then dropped, queued
 * for later or copied into the inner session. Calls that carry no packet are forwarded as they
 * are.
 */
#include "platform/testing/lossy_tun.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <utility>
#include <vector>

namespace platform::testing {
namespace {

class LossySession final : public TunSession {
public:
    LossySession(std::unique_ptr<TunSession> inner, std::shared_ptr<TunLossRules> rules)
        : inner_(std::move(inner)), rules_(std::move(rules)) {}

    // Loops past dropped packets until one is kept or the inner session reports something else,
    // which is returned unchanged. A run of dropped packets therefore never looks like an empty
    // ring to the caller.
    TunReceive receive() override {
        for (;;) {
            auto r = inner_->receive();
            auto* got = std::get_if<TunReceived>(&r);
            if (!got || !rules_->drop_received || !rules_->drop_received(got->bytes)) return r;
            // The caller never learns of this packet and cannot release it, so it is given back
            // here, after the rule has read its bytes.
            inner_->release_receive(got->bytes);
            ++rules_->dropped_received;
        }
    }
    void release_receive(std::span<const std::uint8_t> packet) override { inner_->release_receive(packet); }
    TunReadEvent read_wait_event() override { return inner_->read_wait_event(); }
    TunWait wait(TunReadEvent read_event, TunEvent& shutdown) override { return inner_->wait(read_event, shutdown); }

    // The packet is built here and reaches the inner session only when it is kept, so
    // the inner ring never holds an allocation that is not sent.
    std::expected<std::span<std::uint8_t>, TunSysError> allocate_send(std::uint16_t size) override {
        // The one buffer is reused, so this call ends the use of any span handed out before it.
        pending_.assign(size, 0);
        return std::span<std::uint8_t>(pending_);
    }
    void send(std::span<std::uint8_t> packet) override {
        // A dropped packet returns before the queue is looked at: it lets no held packet go, and
        // the delay rule is not asked about it.
        if (rules_->drop_sent && rules_->drop_sent(packet)) {
            ++rules_->dropped_sent;
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        // Only the front is tested, so a packet whose own time has come still waits behind an
        // earlier one that is not due.
        while (!held_.empty() && held_.front().first <= now) {
            write(held_.front().second);
            held_.pop_front();
        }
        const auto delay = rules_->delay_sent ? rules_->delay_sent(packet) : std::chrono::steady_clock::duration{};
        // A packet without a delay also joins a queue that is not empty, or it would overtake.
        // With packet 1 held for 100 ms, packet 2 sent at 1 ms is queued with time 1 ms and leaves
        // right after packet 1. The bytes are copied because the next allocate_send overwrites the
        // buffer.
        if (delay > std::chrono::steady_clock::duration{} || !held_.empty()) {
            held_.emplace_back(now + delay, std::vector<std::uint8_t>(packet.begin(), packet.end()));
            return;
        }
        write(packet);
    }

private:
    // When the inner session has no room the packet is lost without being counted in dropped_sent,
    // which counts the rule's choices only.
    void write(std::span<const std::uint8_t> packet) {
        auto room = inner_->allocate_send(static_cast<std::uint16_t>(packet.size()));
        if (!room) return;
        std::copy(packet.begin(), packet.end(), room->begin());
        inner_->send(*room);
    }

    std::unique_ptr<TunSession> inner_;
    std::shared_ptr<TunLossRules> rules_;
    std::vector<std::uint8_t> pending_;
    // In sending order, each with the earliest time it may leave; the times need not ascend. Only
    // send() empties it.
    std::deque<std::pair<std::chrono::steady_clock::time_point, std::vector<std::uint8_t>>> held_;
};

class LossyAdapter final : public TunAdapterHandle {
public:
    LossyAdapter(std::unique_ptr<TunAdapterHandle> inner, std::shared_ptr<TunLossRules> rules)
        : inner_(std::move(inner)), rules_(std::move(rules)) {}
    std::unique_ptr<TunSession> start_session(std::uint32_t capacity) override {
        auto s = inner_->start_session(capacity);
        if (!s) return nullptr;
        return lossy_session(std::move(s), rules_);
    }

private:
    std::unique_ptr<TunAdapterHandle> inner_;
    std::shared_ptr<TunLossRules> rules_;
};

class LossyDriver final : public TunDriver {
public:
    LossyDriver(std::shared_ptr<TunDriver> inner, std::shared_ptr<TunLossRules> rules)
        : inner_(std::move(inner)), rules_(std::move(rules)) {}

    void set_logger() override { inner_->set_logger(); }
    std::expected<std::unique_ptr<TunAdapterHandle>, TunAdapterFailure> open_adapter(std::string_view name) override {
        return wrap(inner_->open_adapter(name));
    }
    std::expected<std::unique_ptr<TunAdapterHandle>, TunAdapterFailure> create_adapter(
        std::string_view name, std::string_view tunnel_type, const TunGuid& guid) override {
        return wrap(inner_->create_adapter(name, tunnel_type, guid));
    }
    std::uint32_t running_driver_version(TunSysError& error) override { return inner_->running_driver_version(error); }
    std::expected<std::uint64_t, TunSysError> luid_for_alias(std::string_view alias) override {
        return inner_->luid_for_alias(alias);
    }
    std::expected<std::uint32_t, TunSysError> index_for_luid(std::uint64_t luid) override {
        return inner_->index_for_luid(luid);
    }
    std::expected<TunGuid, TunSysError> guid_for_luid(std::uint64_t luid) override {
        return inner_->guid_for_luid(luid);
    }
    TunGuid new_guid() override { return inner_->new_guid(); }
    std::expected<std::unique_ptr<TunEvent>, TunSysError> create_event() override { return inner_->create_event(); }

private:
    std::expected<std::unique_ptr<TunAdapterHandle>, TunAdapterFailure> wrap(
        std::expected<std::unique_ptr<TunAdapterHandle>, TunAdapterFailure> r) {
        if (!r) return r;
        return std::make_unique<LossyAdapter>(std::move(*r), rules_);
    }

    std::shared_ptr<TunDriver> inner_;
    std::shared_ptr<TunLossRules> rules_;
};

}  // namespace

std::unique_ptr<TunSession> lossy_session(std::unique_ptr<TunSession> inner, std::shared_ptr<TunLossRules> rules) {
    return std::make_unique<LossySession>(std::move(inner), std::move(rules));
}

TunDriverLoader lossy_loader(TunDriverLoader inner, std::shared_ptr<TunLossRules> rules) {
    return [inner = std::move(inner),
            rules = std::move(rules)]() -> std::expected<std::shared_ptr<TunDriver>, TunLoadError> {
        // The rules are copied into the driver, not moved, so the loader can be called again and
        // its drivers share one set of counts.
        auto d = inner();
        if (!d) return std::unexpected(d.error());
        return std::make_shared<LossyDriver>(std::move(*d), rules);
    };
}

}  // namespace platform::testing
