#include "sorvel/mux/payload_buffers.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace sorvel::mux {
namespace {

TEST(PayloadBuffers, AUsedUpFrameBufferServesTheNextTakeOnItsThreadAtTheSizeAsked) {
    std::thread([] {
        MuxBytes first = take_payload_buffer(32768);
        ASSERT_EQ(first.size(), 32768u);
        first.resize(20000);  // a short read
        const std::uint8_t* storage = first.data();
        give_back_payload_buffer(std::move(first));

        MuxBytes again = take_payload_buffer(32768);
        EXPECT_EQ(again.data(), storage);
        EXPECT_EQ(again.size(), 32768u);
        MuxBytes smaller = take_payload_buffer(17000);  // no spare left: a new one
        EXPECT_NE(smaller.data(), storage);
        EXPECT_EQ(smaller.size(), 17000u);

        // Buffers too small or too large to be worth keeping are not kept.
        MuxBytes tiny(100);
        give_back_payload_buffer(std::move(tiny));
        MuxBytes huge(1 << 20);
        give_back_payload_buffer(std::move(huge));
        EXPECT_EQ(take_payload_buffer(100).size(), 100u);
        EXPECT_EQ(take_payload_buffer(1 << 20).size(), std::size_t{1} << 20);

        // Another thread has spares of its own.
        give_back_payload_buffer(std::move(again));
        std::thread([storage] { EXPECT_NE(take_payload_buffer(32768).data(), storage); }).join();
        EXPECT_EQ(take_payload_buffer(32768).data(), storage);
    }).join();
}

}  // namespace
}  // namespace sorvel::mux
