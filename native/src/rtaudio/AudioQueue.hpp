#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "rtaudio/QueueStrategy.hpp"

// GCC has no __has_feature, so under GCC's ThreadSanitizer the queue header neither annotates its
// fence-based hand-over nor disables instrumentation, and TSan, which does not model fences,
// would report every hand-over as a race. Give it the annotations it uses under clang.
#if defined(__SANITIZE_THREAD__) && !defined(AE_TSAN_ANNOTATE_RELEASE)
extern "C" void AnnotateHappensBefore(const char*, int, void*);
extern "C" void AnnotateHappensAfter(const char*, int, void*);
namespace moodycamel {
inline int ae_tsan_global;
}
#define AE_TSAN_ANNOTATE_RELEASE() \
    AnnotateHappensBefore(__FILE__, __LINE__, static_cast<void*>(&::moodycamel::ae_tsan_global))
#define AE_TSAN_ANNOTATE_ACQUIRE() \
    AnnotateHappensAfter(__FILE__, __LINE__, static_cast<void*>(&::moodycamel::ae_tsan_global))
#endif
#include <readerwriterqueue/readerwriterqueue.h>

// One playback buffer: a copy of the bytes the application offered.
struct SampleBuf {
    std::vector<uint8_t> data;
};

// Playback buffers from the application (one producer thread) to the output callback (one
// consumer thread), through a lock-free SPSC FIFO, steered by a QueueStrategy.
//
// Producer side (tryEnqueue) allocates: one SampleBuf and its copy per stored buffer, and now and
// then a FIFO block. Consumer side (tryPop, clear) takes no lock, allocates nothing and never
// blocks: it is safe on the real-time output callback thread. size() and
// collectDiscardedBufferCount() may be called from any thread.
class AudioQueue {
public:
    // Takes ownership of strategy, also when it throws. Throws std::invalid_argument if
    // maxQueueSize is 0. minQueueSize 0 disables holding.
    AudioQueue(std::size_t minQueueSize, std::size_t maxQueueSize, QueueStrategy* strategy);
    ~AudioQueue();
    AudioQueue(const AudioQueue&) = delete;
    AudioQueue& operator=(const AudioQueue&) = delete;

    // Producer thread. Offers a copy of data; true if it was stored, false if it was dropped.
    // Throws std::bad_alloc if the copy cannot be made (nothing is stored then).
    bool tryEnqueue(const std::vector<uint8_t>& data);

    // Consumer thread, real-time safe: no lock, no allocation. The oldest buffer, or null while
    // holding or when empty. The caller owns the buffer and deletes it.
    SampleBuf* tryPop() const;

    // Consumer thread, real-time safe. Frees every waiting buffer, holding or not.
    void clear() const;

    // Any thread. {current level, peak level since the previous call}; the peak is reset.
    std::pair<uint64_t, uint64_t> size();

    // Any thread. Buffers dropped since the previous call.
    uint64_t collectDiscardedBufferCount();

private:
    void raisePeak(uint64_t level);

    std::unique_ptr<moodycamel::ReaderWriterQueue<SampleBuf*>> queue;
    std::unique_ptr<QueueStrategy> strategy;
    uint64_t minQueueSize;
    uint64_t maxQueueSize;
    std::atomic<uint64_t> discardedBufferCount{0};
    std::atomic<uint64_t> peakQueueSize{0};
    std::atomic<bool> holding{false};
};
