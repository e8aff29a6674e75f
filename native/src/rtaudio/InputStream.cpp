#include "rtaudio/InputStream.hpp"

#include "rtaudio/AudioManagerImpl.hpp"

#include "common/RealtimeLog.hpp"

#include <djinni_support.hpp>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

namespace lx_rtaudio {

InputCallbackData::InputCallbackData(std::shared_ptr<AudioInputListener> listener,
                                     std::shared_ptr<djinni::DataRef> buffer, int32_t bufferSize, size_t frameBytes)
    : _listener(std::move(listener)),
      _global_ref_buffer(std::move(buffer)),
      _buffer_size(std::max(bufferSize, 0)),
      _frame_bytes(frameBytes) {}

using lx_common::realtime_log::Stream;

// Host capture thread. After the first call: no lock, no allocation, no look-up, no blocking;
// diagnostic lines go through realtime_log, never to stdout or stderr directly.
bool InputCallbackData::onCallback(const void* input, unsigned int nFrames) noexcept {
    if (_destroyed.load(std::memory_order_acquire)) {
        lx_common::realtime_log::write(Stream::Out, "Callback destroyed, probably due to a device change\n");
        return false;
    }
    if (_needs_jni_setup) {
        if (!setupJni()) return false;
        _needs_jni_setup = false;
    }
    if (!_listener || !_global_ref_buffer) return false;  // released: the stream was closed

    if (_voice) input = _voice->process(input, nFrames);  // the same frames, processed
    if (uint8_t* out = _global_ref_buffer->mutableBuf()) {
        const size_t size = std::min(static_cast<size_t>(_buffer_size), _global_ref_buffer->len());
        const size_t delivered = input ? static_cast<size_t>(nFrames) * _frame_bytes : 0;
        const size_t copied = std::min(size, delivered);
        if (copied) std::memcpy(out, input, copied);
        if (copied < size) std::memset(out + copied, 0, size - copied);
    }
    // A listener that closes its own stream releases `_listener` from inside its call: this share
    // keeps the proxy alive until the call returns (an atomic count, no lock). That last callback
    // then drops the proxy itself, on this thread.
    const std::shared_ptr<AudioInputListener> listener = _listener;
    try {
        listener->onInputAvailable();
    } catch (...) {
        // A Java exception arrives here as a native one, already cleared on this thread. It
        // must not unwind into the host; the stream goes on, and the first one is reported.
        if (!_listener_failure_reported) {
            _listener_failure_reported = true;
            lx_common::realtime_log::write(
                Stream::Err, "AudioInputListener.onInputAvailable threw an exception; the stream goes on\n");
        }
    }
    return true;
}

bool InputCallbackData::setupJni() noexcept {
    // As a daemon (the bridge attaches so): the capture thread belongs to the host and ends only
    // with its stream, and the virtual machine's shutdown waits for every non-daemon thread, so an
    // application whose main method returns with a stream open would never exit.
    jint result = JNI_OK;
    if (!djinni::jniTryGetThreadEnv(&result)) {
        lx_common::realtime_log::write(Stream::Err, "AttachCurrentThread failed in callback: %d\n", result);
        return false;
    }
    try {
        // The action shares the state, so it stays valid however long the thread outlives the
        // stream. It runs before the bridge detaches the thread.
        djinni::jniAtThreadExit(
            [self = shared_from_this()] { self->_destroyed.store(true, std::memory_order_release); });
    } catch (...) {
        return false;  // out of memory: the next callback tries again; the bridge still detaches
    }
    return true;
}

void InputCallbackData::release() noexcept {
    _listener.reset();
    _global_ref_buffer.reset();
    _voice.reset();
}

namespace {

// Host capture thread, once per block; the rules of onCallback apply.
int inputCallback(void* outputBuffer, void* inputBuffer, unsigned int nFrames, double streamTime,
                  rtaudio6::RtAudioStreamStatus status, void* userData) {
    if (status == RTAUDIO_INPUT_OVERFLOW) {
        lx_common::realtime_log::write(Stream::Out, "RTAUDIO_INPUT_OVERFLOW occurred\n");
    } else if (status == RTAUDIO_OUTPUT_UNDERFLOW) {
        lx_common::realtime_log::write(Stream::Out, "RTAUDIO_OUTPUT_UNDERFLOW occurred\n");
    }
    return static_cast<InputCallbackData*>(userData)->onCallback(inputBuffer, nFrames) ? 0 : 2;
}

AudioErrorWrapper libError(const char* message, rtaudio6::RtAudioErrorType code, rtaudio6::RtAudio& rtaudio) {
    AudioErrorWrapper error;
    error.lib = AudioLibError{message, errorToString(code), rtaudio.getErrorText()};
    return error;
}

// Arguments that would make a callback write outside the caller's buffer or call nothing, and
// frame counts outside playback's range: 0 calls back without pause, and a huge count wraps the
// server's 32-bit buffer sizes.
void checkCaptureArguments(const djinni::DataRef& buffer, int bufferSize, int frameCount,
                           const std::shared_ptr<AudioInputListener>& listener) {
    if (!listener) throw std::invalid_argument("openInputStream: the listener must not be null");
    if (frameCount < 1 || frameCount > kMaxFrameCount)
        throw std::invalid_argument("openInputStream: frameCount must be 1 to " + std::to_string(kMaxFrameCount) +
                                    ", got " + std::to_string(frameCount));
    if (bufferSize < 0)
        throw std::invalid_argument("openInputStream: bufferSize must not be negative, got " +
                                    std::to_string(bufferSize));
    if (static_cast<size_t>(bufferSize) > buffer.len())
        throw std::invalid_argument("openInputStream: bufferSize " + std::to_string(bufferSize) +
                                    " exceeds the buffer's capacity of " + std::to_string(buffer.len()) + " bytes");
    // const_cast: mutableBuf() only answers whether (and where) the buffer may be written.
    if (!const_cast<djinni::DataRef&>(buffer).mutableBuf())
        throw std::invalid_argument("openInputStream: the buffer is read-only; capture writes into it");
}

}  // namespace

rtaudio6::RtAudioCallback inputStreamCallback() noexcept { return &inputCallback; }

std::optional<AudioErrorWrapper> AudioManagerImpl::openInputStream(long long deviceId, int sampleRate, int channels,
                                                                   AudioFormat format, const djinni::DataRef& buffer,
                                                                   int bufferSize, int frameCount,
                                                                   const std::shared_ptr<AudioInputListener>& listener) {
    checkCaptureArguments(buffer, bufferSize, frameCount, listener);

    const rtaudio6::RtAudioFormat rtFormat = toRtAudioFormat(format);
    rtaudio6::RtAudio::StreamParameters parameters;
    parameters.deviceId = static_cast<unsigned int>(static_cast<unsigned long long>(deviceId) & 0xffffffffu);
    parameters.nChannels = static_cast<unsigned int>(channels);
    parameters.firstChannel = 0;

    JavaVM* vm = nullptr;
    if (!djinni::jniVmKnown() || djinni::jniGetThreadEnv()->GetJavaVM(&vm) != JNI_OK || !vm) {
        AudioErrorWrapper error;
        error.nonLib = AudioError::JVM_UNAVAILABLE;
        return error;
    }

    // Refused here, before anything opens, if the processor cannot take the stream.
    const lx_voice::StreamFormat voiceFormat{sampleRate, channels, toSampleFormat(rtFormat)};
    std::unique_ptr<lx_voice::CaptureTap> voice;
    if (_voice) voice = _voice->attachCapture(voiceFormat, static_cast<unsigned int>(std::clamp(frameCount, 1, 1 << 16)), 0);

    auto state = std::make_shared<InputCallbackData>(listener, std::make_shared<djinni::DataRef>(buffer), bufferSize,
                                                     frameBytes(rtFormat, channels));

    rtaudio6::RtAudio::StreamOptions options;  // every field at its default
    unsigned int frames = static_cast<unsigned int>(frameCount);
    lx_common::realtime_log::start();  // the callback's lines need the logger thread
    rtaudio6::RtAudioErrorType result = _rtaudio->openStream(nullptr, &parameters, rtFormat,
                                                             static_cast<unsigned int>(sampleRate), &frames,
                                                             &inputCallback, state.get(), &options);
    if (result != rtaudio6::RTAUDIO_NO_ERROR) return libError("Opening the input stream failed", result, *_rtaudio);
    _input = std::move(state);  // RtAudio may call back with it until the stream is closed

    if (frames != static_cast<unsigned int>(frameCount)) {
        std::cerr << "Input frame_count differs from requested one: " << frames << " != " << frameCount << std::endl;
    }
    if (voice) {
        voice->reserve(frames);  // the blocks the host grants
        voice->setLatencyAtOpen(_rtaudio->getStreamLatency());
        _input->attachVoice(std::move(voice));
    }

    result = _rtaudio->startStream();
    if (result != rtaudio6::RTAUDIO_NO_ERROR) return libError("Starting the input stream failed", result, *_rtaudio);

    const long latency = _rtaudio->getStreamLatency();
    if (latency > 0) std::cout << "The reported device's input latency is " << latency << " sample frames\n";
    else if (latency == 0) std::cout << "The reported device's input latency is 0 or unavailable\n";
    return std::nullopt;
}

void AudioManagerImpl::releaseInput() noexcept {
    if (!_input || _rtaudio->isStreamOpen()) return;
    _input->release();
    _input.reset();
}

}  // namespace lx_rtaudio
