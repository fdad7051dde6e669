// Full-duplex transfer on one stream, over the in-memory pipe and over the TLS stream on
// a loopback connection: 2 MiB each way while the consumer works in the relay's order
// (it sends whenever it has something to send and reads the stream only otherwise). With
// reading paused by the consumer's full queue, the driver must keep writing, or both
// sides wait on each other for ever.

#include <algorithm>
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "sorvel/mux/testing/fixture.hpp"
#include "sorvel/vyre_tls/stream.hpp"
#include "sorvel/vyre_tls/testing/util.hpp"

namespace sorvel::vyre_tls {
// How the fake server closes a TLS stream (found by argument lookup from the fake server).
inline void peer_close(VyreTlsStream& s) {
    // The error_code overloads keep a socket that is already disconnected from throwing; what they
    // report is ignored.
    std::error_code ec;
    s.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    s.socket().close(ec);
}
}  // namespace sorvel::vyre_tls

namespace sorvel::mux {
namespace {

using transport::kFlagData;
using transport::kFlagSyn;
using testing::Bytes;
using testing::FakePeer;
using testing::Pipe;
using testing::PipeEnd;
using testing::frame;
using testing::make_pipe;
using testing::pattern;
using vyre_tls::AeadKind;
using vyre_tls::VyreTlsStream;

// Twice the 1 MiB a stream may have delivered and not taken, so the download cannot all be
// delivered while the consumer is still sending.
constexpr std::size_t kTotal = 2 * 1024 * 1024;

enum class Transport { Pipe, Tls };

struct DuplexCase {
    Transport transport;
    bool small_frames;  // 1 KiB or less, else 32 KiB
};

// Small sizes run from 1 to 1024 and are never 0, because mux_stream_send sends no frame for empty
// bytes. Index 0 gives 1, index 1 gives 1 + 7919 % 1024 = 752. As 7919 is odd, 1024 consecutive
// indexes give each size once.
std::size_t chunk_at(bool small, std::size_t index) {
    return small ? 1 + (index * 7919) % 1024 : 32768;
}

class MuxDuplexTest : public ::testing::TestWithParam<DuplexCase> {
protected:
    // Hands the peer the whole download first, then sends the whole upload before taking any
    // event, and only then compares what arrived on both sides. Large frames reach the 1 MiB byte
    // limit after 32 events; small ones fill the 64-event queue first.
    template <class Stream>
    void transfer(Stream client, FakePeer<Stream>& peer) {
        const bool small = GetParam().small_frames;
        const Bytes up = pattern(kTotal, 1);
        const Bytes down = pattern(kTotal, 2);
        auto d = new_mux_dispatcher(rt_.executor(), std::move(client), 8);
        const auto started = std::chrono::steady_clock::now();
        // The closure holds the captures by reference and is a temporary that lives until block_on
        // returns, so the coroutine can use them throughout.
        rt_.block_on([&]() -> rt::Task<void> {
            auto opened = co_await mux_open_stream(d, {});
            MUX_CO_ASSERT_TRUE(opened.has_value());
            MuxStream s = std::move(*opened);
            for (std::size_t off = 0, i = 0; off < kTotal; ++i) {
                const std::size_t n = std::min(chunk_at(small, i), kTotal - off);
                // Id 1 is the first a connection gives out, and its table entry exists once
                // mux_open_stream has returned.
                peer.send(frame(1, kFlagData, Bytes(down.begin() + off, down.begin() + off + n)));
                off += n;
            }

            std::size_t sent = 0;
            Bytes received;
            for (std::size_t i = 0; received.size() < kTotal; ++i) {
                if (sent < kTotal) {
                    const std::size_t n = std::min(chunk_at(small, i), kTotal - sent);
                    auto r = co_await mux_stream_send(s, Bytes(up.begin() + sent, up.begin() + sent + n));
                    MUX_CO_ASSERT_TRUE(r.has_value());
                    sent += n;
                    // The continue still advances i, so the upload is cut into the same sizes as
                    // the download.
                    continue;
                }
                auto ev = co_await rt::with_deadline(mux_stream_recv(s), rt::deadline_after(std::chrono::seconds(20)));
                // Checked from the outside in: the deadline, the end of the queue, then the kind,
                // so a Rst or Fin fails here too.
                MUX_CO_ASSERT_TRUE(ev && *ev && (*ev)->is_data());
                received.insert(received.end(), (*ev)->data.begin(), (*ev)->data.end());
            }
            EXPECT_TRUE(received == down);

            auto syn = co_await peer.next();
            EXPECT_EQ(syn, frame(1, kFlagSyn));
            Bytes arrived;
            while (arrived.size() < kTotal) {
                auto f = co_await peer.next(std::chrono::seconds(20));
                // The stream s is still alive and not shut down, so neither an RST nor a FIN of
                // its own can come between the data frames.
                MUX_CO_ASSERT_TRUE(f && f->stream_id == 1 && f->flags == kFlagData);
                EXPECT_LE(f->payload.size(), small ? 1024u : 32768u);
                arrived.insert(arrived.end(), f->payload.begin(), f->payload.end());
            }
            EXPECT_TRUE(arrived == up);
        }());
        // The 20-second deadlines cover one wait each; this bounds the whole exchange.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    }

    // As a fixture member it outlives the peer, the pipe and the dispatcher, which are locals of
    // the test.
    rt::Runtime rt_{4};
};

TEST_P(MuxDuplexTest, TwoMegabytesEachWayOnOneStream) {
    if (GetParam().transport == Transport::Pipe) {
        Pipe pipe = make_pipe();
        FakePeer<PipeEnd> peer(rt_.make_strand(), pipe.server_end());
        transfer(pipe.client_end(), peer);
    } else {
        auto pair = vyre_tls::testing::socket_pair(rt_.context());
        const auto a = vyre_tls::testing::make_keys(AeadKind::Aes128Gcm, 1);
        const auto b = vyre_tls::testing::make_keys(AeadKind::Aes128Gcm, 100);
        FakePeer<VyreTlsStream> peer(rt_.make_strand(), VyreTlsStream(std::move(pair.server), b, a));
        // The two ends take the keys in opposite order, so that what one seals the other can open.
        transfer(VyreTlsStream(std::move(pair.client), a, b), peer);
    }
}

INSTANTIATE_TEST_SUITE_P(Transports, MuxDuplexTest,
                         ::testing::Values(DuplexCase{Transport::Pipe, false}, DuplexCase{Transport::Pipe, true},
                                           DuplexCase{Transport::Tls, false}, DuplexCase{Transport::Tls, true}),
                         [](const auto& p) {
                             // Test names must be unique and free of punctuation; the second case
                             // becomes PipeSmallFrames.
                             return std::string(p.param.transport == Transport::Pipe ? "Pipe" : "Tls") +
                                    (p.param.small_frames ? "SmallFrames" : "LargeFrames");
                         });

}  // namespace
}  // namespace sorvel::mux
