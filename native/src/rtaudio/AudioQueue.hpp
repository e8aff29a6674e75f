#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "rtaudio/QueueStrategy.hpp"

#include "common/SpscQueue.hpp"

// One playback buffer: a copy of the bytes the application offered.
struct SampleBuf {
    std::vector<uint8_t> data;
    // Link of the list of spent buffers on their way back to the producer (see recycle).
    SampleBuf* next = nullptr;
};

// Playback buffers from the application (one producer thread) to the output callback (one
// consumer thread), through a lock-free SPSC FIFO, steered by a QueueStrategy.
//
// Producer side (tryEnqueue) allocates and frees: a SampleBuf and its copy per stored buffer
// unless a spent one can be reused, now and then a FIFO block, and it frees the spent buffers it
// does not keep. Consumer side (tryPop, recycle) takes no lock, allocates and frees nothing and
// never blocks: it is safe on the real-time output callback thread. size() and
// collectDiscardedBufferCount() may be called from any thread.
class AudioQueue {
public:
    // Throws std::invalid_argument if maxQueueSize is 0. minQueueSize 0 disables holding.
    AudioQueue(std::size_t minQueueSize, std::size_t maxQueueSize, std::unique_ptr<QueueStrategy> strategy);
    // The constructor's argument check, for callers that refuse before they allocate.
    static void checkSizes(std::size_t maxQueueSize);
    ~AudioQueue();
    AudioQueue(const AudioQueue&) = delete;
    AudioQueue& operator=(const AudioQueue&) = delete;

    // Producer thread. Offers a copy of data; true if it was stored, false if it was dropped.
    // Throws std::bad_alloc if the copy cannot be made (nothing is stored then).
    bool tryEnqueue(const std::vector<uint8_t>& data);

    // Consumer thread, real-time safe: no lock, no allocation. The oldest buffer, or null while
    // holding or when empty. The caller owns the buffer: it hands it back with recycle(), or
    // deletes it where freeing is allowed.
    SampleBuf* tryPop() const;

    // Consumer thread, real-time safe: no lock, no allocation, no free (free takes the malloc
    // arena's lock, which the producer may hold while it copies). Returns a spent buffer to the
    // producer, which reuses or frees it on its next offer; the queue frees it at the latest.
    void recycle(SampleBuf* buf) const noexcept;

    // Consumer thread, but it frees: not for the real-time thread. Frees every waiting buffer,
    // holding or not.
    void clear() const;

    // Any thread. {current level, peak level since the previous call}; the peak is reset.
    std::pair<uint64_t, uint64_t> size();

    // Any thread. Buffers dropped since the previous call.
    uint64_t collectDiscardedBufferCount();

private:
    void raisePeak(uint64_t level);
    // Producer thread: a buffer holding a copy of data, reusing a spent one when there is one.
    std::unique_ptr<SampleBuf> makeBuffer(const std::vector<uint8_t>& data);
    void collectSpent();
    static void freeList(SampleBuf* list) noexcept;

    // Spent buffers kept for reuse; the rest of the returned ones are freed by the producer.
    static constexpr std::size_t kMaxSpares = 8;

    std::unique_ptr<moodycamel::ReaderWriterQueue<SampleBuf*>> _queue;
    std::unique_ptr<QueueStrategy> _strategy;
    uint64_t _min_queue_size;
    uint64_t _max_queue_size;
    std::atomic<uint64_t> _discarded_buffer_count{0};
    std::atomic<uint64_t> _peak_queue_size{0};
    std::atomic<bool> _holding{false};
    // Spent buffers from the consumer: a lock-free stack that only the consumer pushes onto and
    // only the producer empties (in one exchange, so no ABA). Unbounded without allocating.
    mutable std::atomic<SampleBuf*> _returned{nullptr};
    SampleBuf* _spares = nullptr;  // producer only
    std::size_t _spare_count = 0;  // producer only
};
