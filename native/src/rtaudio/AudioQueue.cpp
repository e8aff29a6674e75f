#include "rtaudio/AudioQueue.hpp"

#include <stdexcept>
#include <string>

AudioQueue::AudioQueue(std::size_t minQueueSize, std::size_t maxQueueSize, std::unique_ptr<QueueStrategy> strategy)
    : _strategy(std::move(strategy)), _min_queue_size(minQueueSize), _max_queue_size(maxQueueSize) {
    checkSizes(maxQueueSize);
    // First block of 16 slots (15 usable); later blocks double up to 512.
    _queue = std::make_unique<moodycamel::ReaderWriterQueue<SampleBuf*>>(15);
}

void AudioQueue::checkSizes(std::size_t maxQueueSize) {
    if (maxQueueSize == 0) {
        throw std::invalid_argument("maxQueueSize must be superior to zero: " + std::to_string(maxQueueSize));
    }
}

AudioQueue::~AudioQueue() {
    // No producer or consumer runs any more: free what is still waiting, what came back, then
    // the blocks.
    clear();
    freeList(_returned.exchange(nullptr));
    freeList(_spares);
}

void AudioQueue::freeList(SampleBuf* list) noexcept {
    while (list != nullptr) {
        delete std::exchange(list, list->next);
    }
}

// Producer: takes every spent buffer back in one exchange; keeps a few, frees the others here.
void AudioQueue::collectSpent() {
    SampleBuf* list = _returned.exchange(nullptr, std::memory_order_acquire);
    while (list != nullptr) {
        SampleBuf* buf = std::exchange(list, list->next);
        if (_spare_count < kMaxSpares) {
            buf->next = _spares;
            _spares = buf;
            ++_spare_count;
        } else {
            delete buf;
        }
    }
}

std::unique_ptr<SampleBuf> AudioQueue::makeBuffer(const std::vector<uint8_t>& data) {
    if (_spares == nullptr) {
        return std::make_unique<SampleBuf>(SampleBuf{data});
    }
    std::unique_ptr<SampleBuf> buf(std::exchange(_spares, _spares->next));
    --_spare_count;
    buf->next = nullptr;
    buf->data.assign(data.begin(), data.end());  // no allocation when the spare is large enough
    return buf;
}

bool AudioQueue::tryEnqueue(const std::vector<uint8_t>& data) {
    const uint64_t level = _queue->size_approx();
    const unsigned flags = _strategy->getAction(level, _min_queue_size, _max_queue_size);
    if (flags & (StartHolding | StopHolding)) {
        // Before the buffer is stored: the consumer must not take it while a hold starts.
        _holding.store((flags & StartHolding) != 0);
    }
    bool stored = false;
    collectSpent();
    if (flags & Enqueue) {
        auto buf = makeBuffer(data);
        if (_queue->enqueue(buf.get())) {
            buf.release();  // the FIFO owns it now
            stored = true;
        } else {
            // The FIFO could not allocate a new block: the buffer is freed with `buf`.
            _discarded_buffer_count.fetch_add(1);
        }
    } else if (flags & Discard) {
        _discarded_buffer_count.fetch_add(1);
    }
    raisePeak(level + (stored ? 1 : 0));
    return stored;
}

void AudioQueue::raisePeak(uint64_t level) {
    // Only this thread raises the peak; size() resets it with one exchange, so a reset that falls
    // between this load and store leaves this offer's level in the new period instead of losing it.
    if (level > _peak_queue_size.load()) {
        _peak_queue_size.store(level);
    }
}

// Real-time consumer: one atomic load, then a wait-free dequeue; no lock, no allocation.
SampleBuf* AudioQueue::tryPop() const {
    if (_holding.load()) {
        return nullptr;
    }
    SampleBuf* buf = nullptr;
    return _queue->try_dequeue(buf) ? buf : nullptr;
}

// Real-time consumer: a push onto the returned stack. The compare-exchange fails only when the
// producer emptied the stack in between, so it retries at most once per offer.
void AudioQueue::recycle(SampleBuf* buf) const noexcept {
    if (buf == nullptr) {
        return;
    }
    SampleBuf* head = _returned.load(std::memory_order_relaxed);
    do {
        buf->next = head;
    } while (!_returned.compare_exchange_weak(head, buf, std::memory_order_release, std::memory_order_relaxed));
}

// Consumer side, but frees: allocates nothing.
void AudioQueue::clear() const {
    SampleBuf* buf = nullptr;
    while (_queue->try_dequeue(buf)) {
        delete buf;
    }
}

std::pair<uint64_t, uint64_t> AudioQueue::size() {
    const uint64_t peak = _peak_queue_size.exchange(0);  // read and reset in one step
    return {_queue->size_approx(), peak};
}

uint64_t AudioQueue::collectDiscardedBufferCount() { return _discarded_buffer_count.exchange(0); }
