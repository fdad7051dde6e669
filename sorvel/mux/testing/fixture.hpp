#pragma once
// The fixture shared by the multiplexer tests: a connection over an in-memory pipe, driven
// on a multi-threaded runtime, with a fake server on the other end.

#include <chrono>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "rt/runtime.hpp"
#include "rt/time.hpp"
#include "sorvel/mux/driver.hpp"
#include "sorvel/mux/mux.hpp"
#include "sorvel/mux/testing/peer.hpp"

// ASSERT_* for coroutine bodies (a plain `return` is not allowed there).
#define MUX_CO_ASSERT_TRUE(cond)                         \
    if (!(cond)) {                                       \
        ADD_FAILURE() << "expected true: " #cond;        \
        co_return;                                       \
    }
#define MUX_CO_ASSERT_FALSE(cond) MUX_CO_ASSERT_TRUE(!(cond))

namespace sorvel::mux::testing {

using namespace std::chrono_literals;

class MuxFixture : public ::testing::Test {
protected:
    void start(std::size_t max_streams = 64, MuxTiming timing = {}, std::size_t pipe_capacity = 256 * 1024,
               MuxHooks hooks = {}) {
        pipe_ = make_pipe(pipe_capacity);
        d_.emplace(new_mux_dispatcher(rt_.executor(), pipe_.client_end(), max_streams, timing, std::move(hooks)));
        peer_ = std::make_unique<FakePeer<PipeEnd>>(rt_.make_strand(), pipe_.server_end());
    }

    template <class T>
    T run(rt::Task<T> task) {
        return rt_.block_on(std::move(task));
    }

    MuxDispatcher& d() { return *d_; }
    FakePeer<PipeEnd>& peer() { return *peer_; }

    rt::Task<MuxStream> open(MuxBytes payload = {}) {
        auto s = co_await mux_open_stream(*d_, std::move(payload));
        EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().display());
        co_return std::move(*s);
    }

    // The next event within `limit`; nothing when the queue ended or time ran out.
    static rt::Task<std::optional<StreamEvent>> recv_within(MuxStream& s, base::Nanos limit = 5s) {
        auto r = co_await rt::with_deadline(mux_stream_recv(s), rt::deadline_after(limit));
        if (!r) co_return std::nullopt;
        co_return std::move(*r);
    }

    // Whether the stream gets an event within `limit` (the event, if any, is consumed).
    static rt::Task<bool> gets_event_within(MuxStream& s, base::Nanos limit) {
        auto r = co_await rt::with_deadline(mux_stream_recv(s), rt::deadline_after(limit));
        co_return r.has_value();
    }

    rt::Runtime rt_{4};
    Pipe pipe_ = make_pipe();
    std::unique_ptr<FakePeer<PipeEnd>> peer_;
    std::optional<MuxDispatcher> d_;
};

inline Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

}  // namespace sorvel::mux::testing
