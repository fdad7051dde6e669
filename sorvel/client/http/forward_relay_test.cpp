// The forward relay to a direct origin left half-closed: a side that finished while the
// other never answers, reads on or closes is reset on both sides once nothing has moved
// for the bound; bytes still moving keep it.

#include "sorvel/client/http/forward_relay.hpp"

#include <future>
#include <thread>

#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "base/asio_net.hpp"
#include "rt/runtime.hpp"
#include "sorvel/client/inbound/testing/support.hpp"
#include "tests/support/portable_socket.hpp"

namespace client::http {
namespace {

using namespace std::chrono_literals;
using inbound::testing::AppConn;
using inbound::testing::to_string;
using tcp = asio::ip::tcp;

constexpr std::string_view kRequest = "GET / HTTP/1.1\r\nHost: site.example\r\n\r\n";
constexpr std::string_view kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

class ForwardDirectTest : public ::testing::Test {
protected:
    static rt::Task<void> relay(std::shared_ptr<std::promise<relay::RelayResult>> done, tcp::socket client,
                                tcp::socket origin, std::uint16_t port, relay::DirectTiming timing) {
        ForwardReader reader(base::TargetAddr::domain("site.example"), port, BodyFraming{}, "site.example");
        Bytes initial(kRequest.begin(), kRequest.end());
        diag::TransportCounters counters;
        done->set_value(co_await relay_forward_direct(std::move(client), std::move(origin), std::move(initial),
                                                      std::move(reader), counters, timing));
    }

    // Starts the relay of a client whose first request has been read by the proxy toward
    // a direct origin the test accepts by hand (`origin_`).
    std::future<relay::RelayResult> start(relay::DirectTiming timing) {
        tcp::acceptor proxy(rt_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        app_ = AppConn::connect_to(base::from_endpoint(proxy.local_endpoint()));
        tcp::socket client(rt_.make_strand());
        proxy.accept(client);
        tcp::acceptor origin_listener(rt_.executor(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        const auto origin_addr = base::from_endpoint(origin_listener.local_endpoint());
        tcp::socket to_origin(rt_.executor());
        to_origin.connect(origin_listener.local_endpoint());
        tcp::socket accepted(rt_.executor());
        origin_listener.accept(accepted);
        origin_ = AppConn(accepted.release());
        auto done = std::make_shared<std::promise<relay::RelayResult>>();
        rt::spawn(rt_.executor(), relay(done, std::move(client), std::move(to_origin), origin_addr.port, timing));
        return done->get_future();
    }

    AppConn app_{-1};
    AppConn origin_{-1};
    rt::Runtime rt_{2};
};

TEST_F(ForwardDirectTest, AHalfClosedConnectionGoneQuietIsResetOnBothSides) {
    const relay::DirectTiming timing{.half_closed_idle = 300ms};
    for (const bool client_closes : {true, false}) {
        SCOPED_TRACE(client_closes ? "the client sent FIN, the origin never answers"
                                   : "the origin answered and sent FIN, the client never closes");
        auto done = start(timing);
        EXPECT_EQ(to_string(origin_.read_n(kRequest.size())), kRequest);
        const AppConn& closer = client_closes ? app_ : origin_;
        const AppConn& silent = client_closes ? origin_ : app_;
        if (!client_closes) {
            ASSERT_TRUE(origin_.write(kAnswer));
            EXPECT_EQ(to_string(app_.read_n(kAnswer.size())), kAnswer);
        }
        closer.shutdown_write();
        EXPECT_TRUE(silent.closed_within(5s));  // the FIN passed on
        ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
        EXPECT_TRUE(done.get().has_value());
        // The side that finished still waited for something: it sees a reset, not a clean end.
        EXPECT_TRUE(closer.reset_within(5s));
        EXPECT_TRUE(silent.send_fails_within(5s));
    }
}

// Bytes still moving after the client's FIN keep the connection past the bound; once
// both sides have finished, the relay ends at once with a clean end toward the client.
TEST_F(ForwardDirectTest, AHalfClosedConnectionThatStillCarriesBytesIsKept) {
    auto done = start(relay::DirectTiming{.half_closed_idle = 2s});
    EXPECT_EQ(to_string(origin_.read_n(kRequest.size())), kRequest);
    app_.shutdown_write();
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 30\r\n\r\n";
    ASSERT_TRUE(origin_.write(head));
    // A slow body, one byte every 100 ms for well past the bound.
    for (int i = 0; i < 30; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(origin_.write("a"));
    }
    origin_.shutdown_write();
    EXPECT_EQ(to_string(app_.read_to_end()), head + std::string(30, 'a'));
    ASSERT_EQ(done.wait_for(1s), std::future_status::ready);
    EXPECT_TRUE(done.get().has_value());
}

}  // namespace
}  // namespace client::http
