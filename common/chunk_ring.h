// Chunks of a stream handed from one stage of a pass to the next: one thread
// reads, others hash, sum, encrypt or write, a few chunks apart, while memory
// stays at a fixed number of chunks whatever the size of the stream.
#pragma once

#include <openssl/crypto.h>

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <vector>

namespace chunks {

// A ring of chunk buffers from one producer to a fixed number of consumers,
// each of which sees every chunk, in order: the producer fills a buffer while
// the consumers work on the ones before it, and memory stays at slots chunks.
class ChunkRing {
public:
    ChunkRing(size_t slots, size_t chunkSize, int consumers)
        : buffers_(slots, std::vector<uint8_t>(chunkSize)), lengths_(slots, 0), consumed_(static_cast<size_t>(consumers), 0)
    {
    }
    // The buffers may have held secrets (plaintext): they are wiped.
    ~ChunkRing()
    {
        for (std::vector<uint8_t> &buffer : buffers_)
            OPENSSL_cleanse(buffer.data(), buffer.size());
    }
    ChunkRing(const ChunkRing &) = delete;
    ChunkRing &operator=(const ChunkRing &) = delete;

    // The producer's next buffer, once every consumer is done with what it
    // held; nullptr when the ring was stopped.
    uint8_t *acquire()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || published_ - slowest() < buffers_.size(); });
        return stopped_ ? nullptr : buffers_[published_ % buffers_.size()].data();
    }
    // Hands the buffer acquire() gave, holding length bytes, to the consumers.
    void publish(size_t length)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lengths_[published_ % buffers_.size()] = length;
        ++published_;
        changed_.notify_all();
    }
    // No more chunks: each consumer ends after the last published one.
    void close()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }
    // Ends the run at once for the producer and every consumer.
    void stop()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        changed_.notify_all();
    }

    // Consumer k's next chunk, which stays its own until it asks for the next
    // one; false at the end or when the ring was stopped.
    bool next(int k, const uint8_t **data, size_t *length)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (takenBy(k))
            ++consumed_[static_cast<size_t>(k)];
        changed_.notify_all();
        changed_.wait(lock, [&] { return stopped_ || closed_ || consumed_[static_cast<size_t>(k)] < published_; });
        if (stopped_ || consumed_[static_cast<size_t>(k)] == published_)
            return false;
        const size_t slot = consumed_[static_cast<size_t>(k)] % buffers_.size();
        *data = buffers_[slot].data();
        *length = lengths_[slot];
        holding_ |= 1u << k;
        return true;
    }

private:
    bool takenBy(int k)
    {
        const bool held = holding_ & (1u << k);
        holding_ &= ~(1u << k);
        return held;
    }
    uint64_t slowest() const { return *std::min_element(consumed_.begin(), consumed_.end()); }

    std::vector<std::vector<uint8_t>> buffers_;
    std::vector<size_t> lengths_;
    std::vector<uint64_t> consumed_; // per consumer: chunks it is done with
    uint64_t published_ = 0;
    unsigned holding_ = 0;           // bit k: consumer k holds chunk consumed_[k]
    bool closed_ = false;
    bool stopped_ = false;
    std::mutex mutex_;
    std::condition_variable changed_;
};

// Runs each on consumer k's chunks of ring, on a thread of its own, until the
// ring ends.
template <typename Each>
inline std::future<void> consume(ChunkRing &ring, int k, Each each)
{
    return std::async(std::launch::async, [&ring, k, each]() mutable {
        const uint8_t *data = nullptr;
        size_t n = 0;
        while (ring.next(k, &data, &n))
            each(data, n);
    });
}

// A few chunks in flight between the stages of a pass: enough that no stage
// waits on another's jitter, few and small enough that memory stays flat and
// the chunks in flight stay in the processor's caches. A multiple of the
// AES block, so that a cipher stage needs no carry between chunks.
constexpr size_t kRingSlots = 4;
constexpr size_t kRingChunk = 256 << 10;

// Reads [offset, offset + length) into ring chunk by chunk through
// read(offset, buffer, size), then closes it. False when a read fails (the
// ring is stopped then); true when the whole range went in or a consumer
// stopped the ring.
template <typename Read>
bool feedRing(Read &&read, uint64_t offset, uint64_t length, ChunkRing &ring)
{
    for (uint64_t done = 0; done < length;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length - done, kRingChunk));
        uint8_t *chunk = ring.acquire();
        if (chunk == nullptr)
            return true;
        if (!read(offset + done, chunk, n)) {
            ring.stop();
            return false;
        }
        ring.publish(n);
        done += n;
    }
    ring.close();
    return true;
}

} // namespace chunks
