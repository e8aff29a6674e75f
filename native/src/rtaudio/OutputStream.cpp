// The playback stream: openOutputStream and the output callback that feeds the device from the
// playback queue.
#include "rtaudio/AudioManagerImpl.hpp"

#include "common/RealtimeLog.hpp"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>

namespace lx_rtaudio {

namespace {

double elapsedMs(std::chrono::steady_clock::time_point start) noexcept {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<double>(ns.count()) * 1e-6;
}

// Output device's real-time callback thread: takes no lock, allocates and frees nothing and never
// blocks; its diagnostic lines go through realtime_log, never to stdout directly. It fills
// exactly the device's buffer (nFrames frames): one queued buffer, cut to that size or followed
// by silence, or silence alone.
int outputCallback(void* outputBuffer, void* /*inputBuffer*/, unsigned int nFrames, double /*streamTime*/,
                   rtaudio6::RtAudioStreamStatus status, void* userData) {
    const auto start = std::chrono::steady_clock::now();
    const auto* queue = static_cast<const AudioOutputQueueImpl*>(userData);
    SampleBuf* buf = queue->tryPop();

    using lx_common::realtime_log::Stream;
    if (status == RTAUDIO_OUTPUT_UNDERFLOW) {
        lx_common::realtime_log::write(Stream::Out, "RTAUDIO_OUTPUT_UNDERFLOW occurred\n");
    } else if (status == RTAUDIO_INPUT_OVERFLOW) {
        lx_common::realtime_log::write(Stream::Out, "RTAUDIO_INPUT_OVERFLOW occurred\n");
    }

    auto* out = static_cast<uint8_t*>(outputBuffer);
    const std::size_t deviceBytes = static_cast<std::size_t>(nFrames) * queue->frameBytes();
    if (out == nullptr) {
        queue->recycle(buf);
        return 0;
    }
    if (buf != nullptr) {
        const std::size_t n = buf->data.size() < deviceBytes ? buf->data.size() : deviceBytes;
        if (n > 0) std::memcpy(out, buf->data.data(), n);
        if (n < deviceBytes) std::memset(out + n, 0, deviceBytes - n);
        queue->recycle(buf);
        queue->played(out, nFrames);
        const double ms = elapsedMs(start);
        // std::to_string's "%f", formatted on the logger thread.
        if (ms >= 1.0) lx_common::realtime_log::write(Stream::Out, "output_callback took %f ms \n", ms);
    } else {
        std::memset(out, 0, deviceBytes);
        queue->played(out, nFrames);  // silence is the echo's reference too
    }
    return 0;
}

}  // namespace

tl::expected<std::shared_ptr<AudioOutputQueue>, AudioErrorWrapper> AudioManagerImpl::openOutputStream(
    long long deviceId, int sampleRate, int channels, AudioFormat format, int frameCount, int bufferSize,
    int minQueueSize, int maxQueueSize, int holdDelayMs) {
    // Every refusal comes before anything is allocated or opened.
    auto widen = [](int v) { return static_cast<std::size_t>(static_cast<int64_t>(v)); };
    AudioQueue::checkSizes(widen(maxQueueSize));
    // A stream asked for 0 frames gets 0 from PulseAudio and then calls back without pause; one
    // asked for millions has RtAudio allocate and the callback fill that much per period, and
    // closing it waits until the server has played all of it.
    if (frameCount <= 0) {
        throw std::invalid_argument("frameCount must be superior to zero: " + std::to_string(frameCount));
    }
    if (frameCount > kMaxFrameCount) {
        throw std::invalid_argument("frameCount must not exceed " + std::to_string(kMaxFrameCount) + ": " +
                                    std::to_string(frameCount));
    }
    const rtaudio6::RtAudioFormat rtFormat = toRtAudioFormat(format);
    auto queue = std::make_unique<AudioQueue>(widen(minQueueSize), widen(maxQueueSize),
                                              std::make_unique<QueueStrategy>(holdDelayMs));
    auto output = std::make_shared<AudioOutputQueueImpl>(bufferSize, std::move(queue), frameBytes(rtFormat, channels));
    lx_voice::RenderTap* voice = nullptr;
    if (_voice) {  // refused here, before anything opens, if the processor cannot take the stream
        auto tap = _voice->attachRender(lx_voice::StreamFormat{sampleRate, channels, toSampleFormat(rtFormat)}, 0);
        voice = tap.get();
        output->attachVoice(std::move(tap));
    }

    rtaudio6::RtAudio::StreamParameters parameters;
    parameters.deviceId = static_cast<unsigned int>(static_cast<unsigned long long>(deviceId) & 0xFFFFFFFFull);
    parameters.nChannels = static_cast<unsigned int>(channels);
    parameters.firstChannel = 0;

    rtaudio6::RtAudio::StreamOptions options;  // every field at its default: no flags, no name
    unsigned int frames = static_cast<unsigned int>(frameCount);

    lx_common::realtime_log::start();  // the callback's lines need the logger thread
    const rtaudio6::RtAudioErrorType opened =
        _rtaudio->openStream(&parameters, nullptr, rtFormat, static_cast<unsigned int>(sampleRate), &frames,
                             &outputCallback, output.get(), &options);
    if (opened != rtaudio6::RTAUDIO_NO_ERROR) {
        AudioLibError error{"Opening the output stream failed", errorToString(opened), _rtaudio->getErrorText()};
        return tl::unexpected(AudioErrorWrapper{std::move(error), std::nullopt});
    }
    if (frames != static_cast<unsigned int>(frameCount)) {
        std::cerr << "Output frame_count differs from requested one: " << frames << " != " << frameCount << std::endl;
    }
    if (!_rtaudio->isStreamOpen()) {
        return tl::unexpected(AudioErrorWrapper{std::nullopt, AudioError::STREAM_NOT_OPEN});
    }
    // From here RtAudio holds a plain pointer to the queue: keep it alive until the stream is
    // closed, also when the start fails (the stream stays open then).
    _output_queue = output;
    if (voice) voice->setLatencyAtOpen(_rtaudio->getStreamLatency());

    const rtaudio6::RtAudioErrorType started = _rtaudio->startStream();
    if (started != rtaudio6::RTAUDIO_NO_ERROR) {
        AudioLibError error{"Starting the output stream failed", errorToString(started), _rtaudio->getErrorText()};
        return tl::unexpected(AudioErrorWrapper{std::move(error), std::nullopt});
    }

    const long latency = _rtaudio->getStreamLatency();
    if (latency > 0) {
        std::cout << "The reported device's output latency is " << latency << " sample frames\n";
    } else if (latency == 0) {
        std::cout << "The reported device's output latency is 0 or unavailable\n";
    }
    return output;
}

}  // namespace lx_rtaudio
