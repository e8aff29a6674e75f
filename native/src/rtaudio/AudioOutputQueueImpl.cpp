/*
 * Passes the application's offers to the owned AudioQueue and turns that queue's counters into the
 * statistics record.
 */
#include "rtaudio/AudioOutputQueueImpl.hpp"

namespace lx_rtaudio {

AudioOutputQueueImpl::AudioOutputQueueImpl(int32_t bufferSize, std::unique_ptr<AudioQueue> queue,
                                           std::size_t frameBytes)
    : _buffer_size(bufferSize), _queue(std::move(queue)), _frame_bytes(frameBytes) {}

// The bool result is ignored; counted drops reach the application through getStats().
void AudioOutputQueueImpl::enqueue(const std::vector<uint8_t>& data) { _queue->tryEnqueue(data); }

lx_common::AudioOutputStats AudioOutputQueueImpl::getStats() {
    lx_common::AudioOutputStats stats;
    // An offer falling between those two steps can yield level 4 with peak 3; its own peak then
    // shows in the next call.
    const auto [level, peak] = _queue->size();  // reads and resets the peak before counting the level
    stats.maxQueueSize = static_cast<int64_t>(peak);
    stats.queueSize = static_cast<int64_t>(level);
    stats.discardedBufferCount = static_cast<int64_t>(_queue->collectDiscardedBufferCount());
    return stats;
}

}  // namespace lx_rtaudio
