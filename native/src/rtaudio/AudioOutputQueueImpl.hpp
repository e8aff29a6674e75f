#pragma once

#include "rtaudio/AudioOutputQueue.hpp"
#include "rtaudio/AudioQueue.hpp"
#include "voice/VoiceProcessorImpl.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>

namespace lx_rtaudio {

// The playback queue of one output stream: the application's thread offers, the output
// callback takes (tryPop) and hands spent buffers back (recycle).
class AudioOutputQueueImpl final : public AudioOutputQueue {
public:
    // frameBytes: bytes of one frame on the device (channels x bytes per sample).
    AudioOutputQueueImpl(int32_t bufferSize, std::unique_ptr<AudioQueue> queue, std::size_t frameBytes);

    void enqueue(const std::vector<uint8_t>& data) override;
    lx_common::AudioOutputStats getStats() override;

    // Output callback thread only; real-time safe (no lock, no allocation, no free).
    SampleBuf* tryPop() const { return _queue->tryPop(); }
    void recycle(SampleBuf* buf) const noexcept { _queue->recycle(buf); }
    std::size_t frameBytes() const noexcept { return _frame_bytes; }
    // Output callback thread, with the block just written for the device.
    void played(const void* block, unsigned int frames) const noexcept {
        if (_render) _render->played(block, frames);
    }

    // Application thread, while no callback runs (before the start, after the close).
    void attachVoice(std::unique_ptr<lx_voice::RenderTap> tap) { _render = std::move(tap); }
    void detachVoice() noexcept { _render.reset(); }

private:
    // The open's bufferSize. The callback writes what the device asks for (nFrames x
    // frameBytes), whatever this says, so a wrong value can neither overrun the device's
    // buffer nor leave stale bytes in it.
    const int32_t _buffer_size;
    const std::unique_ptr<AudioQueue> _queue;
    const std::size_t _frame_bytes;
    std::unique_ptr<lx_voice::RenderTap> _render;  // the voice processor's reference, if any
};

}  // namespace lx_rtaudio
