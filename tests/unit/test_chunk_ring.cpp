#include "chunk_ring.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <future>
#include <utility>
#include <vector>

namespace {

using chunks::ChunkRing;

// Chunk i holds (i % 251) in each of its 1 + i % 7 bytes.
uint8_t fillOf(size_t i)
{
    return static_cast<uint8_t>(i % 251);
}
size_t lengthOf(size_t i)
{
    return 1 + i % 7;
}

// What a consumer saw: per chunk its length and whether its bytes were still
// the producer's after the consumer had worked on them.
using Seen = std::vector<std::pair<size_t, bool>>;

Seen collect(ChunkRing &ring, int k)
{
    Seen seen;
    const uint8_t *data = nullptr;
    size_t n = 0;
    while (ring.next(k, &data, &n)) {
        const uint8_t first = data[0];
        std::vector<uint8_t> copy(data, data + n);
        const bool steady = std::all_of(copy.begin(), copy.end(), [&](uint8_t b) { return b == first; }) &&
                            std::equal(copy.begin(), copy.end(), data) &&
                            first == fillOf(seen.size());
        seen.emplace_back(n, steady);
    }
    return seen;
}

TEST(ChunkRing, EveryConsumerSeesEveryChunkInOrderAndUntouchedWhileItHoldsIt)
{
    constexpr size_t kChunks = 2000;
    ChunkRing ring(3, 8, 3);
    std::vector<std::future<Seen>> consumers;
    for (int k = 0; k < 3; ++k)
        consumers.push_back(std::async(std::launch::async, [&ring, k] { return collect(ring, k); }));
    for (size_t i = 0; i < kChunks; ++i) {
        uint8_t *chunk = ring.acquire();
        ASSERT_NE(chunk, nullptr);
        std::fill(chunk, chunk + lengthOf(i), fillOf(i));
        ring.publish(lengthOf(i));
    }
    ring.close();
    for (auto &consumer : consumers) {
        const Seen seen = consumer.get();
        ASSERT_EQ(seen.size(), kChunks);
        for (size_t i = 0; i < kChunks; ++i) {
            EXPECT_EQ(seen[i].first, lengthOf(i)) << "chunk " << i;
            EXPECT_TRUE(seen[i].second) << "chunk " << i << " changed under its consumer";
        }
    }
}

TEST(ChunkRing, AProducerGetsNoMoreBuffersThanSlotsAheadOfTheSlowestConsumer)
{
    ChunkRing ring(2, 4, 2);
    auto producing = std::async(std::launch::async, [&ring] {
        size_t published = 0;
        while (uint8_t *chunk = ring.acquire()) {
            chunk[0] = static_cast<uint8_t>(published);
            ring.publish(1);
            ++published;
        }
        return published;
    });
    // Consumer 1 never asks: once consumer 0 has its second chunk, the
    // producer has filled both slots and must wait for consumer 1.
    const uint8_t *data = nullptr;
    size_t n = 0;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(ring.next(0, &data, &n));
        EXPECT_EQ(data[0], i);
    }
    ring.stop();
    EXPECT_EQ(producing.get(), 2u);
    EXPECT_FALSE(ring.next(0, &data, &n));
    EXPECT_FALSE(ring.next(1, &data, &n));
}

TEST(ChunkRing, StopEndsAConsumerWaitingForAChunk)
{
    ChunkRing ring(2, 4, 1);
    auto consuming = std::async(std::launch::async, [&ring] {
        const uint8_t *data = nullptr;
        size_t n = 0;
        return ring.next(0, &data, &n);
    });
    ring.stop();
    EXPECT_FALSE(consuming.get());
    EXPECT_EQ(ring.acquire(), nullptr);
}

} // namespace
