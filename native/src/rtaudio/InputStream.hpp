// The capture half of the audio manager: the state that one capture stream hands to RtAudio
// as callback data.
#pragma once

#include "rtaudio/AudioInputListener.hpp"
#include "rtaudio/AudioTypes.hpp"
#include "voice/VoiceProcessorImpl.hpp"

#include <DataRef.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace lx_rtaudio {

// One capture stream's state, bound to the first thread that calls back with it.
//
// Fresh -> Attached (first callback attached its thread) -> Dead (that thread ended). A dead
// state makes every later callback ask RtAudio to abort. The attach and the detach at thread
// end are the bridge's (djinni::jniTryGetThreadEnv, djinni::jniAtThreadExit): a thread with
// several capture states, or already attached, is detached once, by whoever attached it.
//
// Owned through shared owners: the audio manager holds one while its stream is open, the exit
// action holds one until it has run. RtAudio keeps a plain pointer, valid while the stream is
// open. release() drops the listener and the buffer (and their global references) as soon as
// the stream is closed, so nothing Java-side outlives the stream even while a capture thread
// that never ends still holds the rest.
class InputCallbackData : public std::enable_shared_from_this<InputCallbackData> {
public:
    // `bufferSize` must lie within 0 and the buffer's length, and the buffer be writable
    // (openInputStream checks both); `frameBytes` is the size of one frame the device delivers.
    InputCallbackData(std::shared_ptr<AudioInputListener> listener, std::shared_ptr<djinni::DataRef> buffer,
                      int32_t bufferSize, size_t frameBytes);

    // Host capture thread. Copies the block to the start of the buffer and calls the listener;
    // false asks RtAudio to abort the stream. Never copies more than the device delivered
    // (`nFrames` frames) nor more than the buffer holds; a shorter block is padded with zeros up
    // to `bufferSize`. After the first call: no lock, no allocation, no look-up, no blocking;
    // only a listener that closes its own stream has its proxy released here, as its call returns.
    bool onCallback(const void* input, unsigned int nFrames) noexcept;

    // Attaches the calling thread (as a daemon, unless it is attached already) and registers
    // the exit action that marks the state dead. First callback only; allocates.
    bool setupJni() noexcept;

    // Application thread, once no callback can run any more (the stream is closed).
    void release() noexcept;

    // Application thread, before the stream starts: the voice processor runs on every block.
    void attachVoice(std::unique_ptr<lx_voice::CaptureTap> tap) { _voice = std::move(tap); }

    bool isDestroyed() const noexcept { return _destroyed.load(std::memory_order_acquire); }

private:
    std::shared_ptr<AudioInputListener> _listener;
    std::shared_ptr<djinni::DataRef> _global_ref_buffer;
    const int32_t _buffer_size;
    bool _needs_jni_setup = true;        // touched by callbacks only
    std::atomic<bool> _destroyed{false};  // set by the exit action, read by any later callback
    const size_t _frame_bytes;
    bool _listener_failure_reported = false;  // callbacks only
    std::unique_ptr<lx_voice::CaptureTap> _voice;  // released with the listener
};

// The RtAudio callback of capture streams; `userData` is an InputCallbackData. Exposed for tests
// and benchmarks that stand in for the host.
rtaudio6::RtAudioCallback inputStreamCallback() noexcept;

}  // namespace lx_rtaudio
