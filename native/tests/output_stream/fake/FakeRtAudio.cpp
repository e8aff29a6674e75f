/*
 * Plays the device side of one process-wide audio stream, so tests can script its answers and
 * drive its callback. Every RtAudio object works on the single Host that host() returns. An open
 * records the request and the callback; a start marks the stream running and may launch a thread
 * that calls back until the close joins it. Without that thread the test makes each callback
 * itself through call().
 */
#include "FakeRtAudio.hpp"

#include "queue/alloc_hooks.hpp"

#include <chrono>

#if PELLUCAST_RTAUDIO_MAJOR >= 6
#error "the fake stands in for the layer over RtAudio 5.2"
#endif

namespace fake {

Host& host() {
    static Host h;
    return h;
}

namespace {

// The flag must drop before the join, or the loop in runDevice would never end. The joinable check
// lets this run again, or with no thread started.
void stopDevice() {
    Host& h = host();
    h.running.store(false);
    if (h.device.joinable()) h.device.join();
}

void runDevice() {
    Host& h = host();
    // Eight bytes a sample fits the widest format, FLOAT64: 480 frames of 2 channels give 7680
    // bytes.
    std::vector<uint8_t> out(static_cast<std::size_t>(h.deviceThreadFrames) * h.output.nChannels * 8);
    while (h.running.load()) {
        const auto a = alloc_hooks::allocations(), f = alloc_hooks::frees(), l = alloc_hooks::mutexLocks();
        h.callback(out.data(), nullptr, h.deviceThreadFrames, 0.0, h.deviceThreadStatus, h.userData);
        h.deviceAllocations += alloc_hooks::allocations() - a;
        h.deviceFrees += alloc_hooks::frees() - f;
        h.deviceLocks += alloc_hooks::mutexLocks() - l;
        ++h.deviceCallbacks;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

}  // namespace

// The thread is joined first because destroying a joinable std::thread terminates the process. The
// new Host takes the same storage, so references from host() stay usable.
void reset() {
    stopDevice();
    Host& h = host();
    h.~Host();
    new (&h) Host();
}

// Needs an open stream: closeStream nulls the callback.
int call(void* out, unsigned int nFrames, rtaudio6::RtAudioStreamStatus status) {
    return host().callback(out, nullptr, nFrames, 0.0, status, host().userData);
}

}  // namespace fake

namespace rtaudio6 {

RtAudio::RtAudio(Api api, RtAudioErrorCallback&&) : _api(api) {}

RtAudio::~RtAudio() {
    if (fake::host().open) closeStream();
}

RtAudio::Api RtAudio::getCurrentApi() { return _api; }

std::vector<unsigned int> RtAudio::getDeviceIds() { return {7}; }

RtAudio::DeviceInfo RtAudio::getDeviceInfo(unsigned int deviceId) {
    DeviceInfo info;
    if (deviceId == 7) {
        info.ID = 7;
        info.name = "fake";
        info.outputChannels = 2;
    }
    return info;
}

RtAudioErrorType RtAudio::openStream(StreamParameters* outputParameters, StreamParameters* inputParameters,
                                     RtAudioFormat format, unsigned int sampleRate, unsigned int* bufferFrames,
                                     RtAudioCallback callback, void* userData, StreamOptions* options) {
    fake::Host& h = fake::host();
    // The request is recorded before any refusal, so a refused second open still counts here but
    // leaves the first stream's callback and userData in place.
    ++h.openCalls;
    h.hadOutput = outputParameters != nullptr;
    if (outputParameters) h.output = *outputParameters;
    h.hadInput = inputParameters != nullptr;
    h.format = format;
    h.sampleRate = sampleRate;
    h.askedFrames = *bufferFrames;
    h.hadOptions = options != nullptr;
    if (options) {
        h.optionFlags = options->flags;
        h.optionBuffers = options->numberOfBuffers;
        h.optionName = options->streamName;
        h.optionPriority = options->priority;
    }
    if (h.open) {
        h.errorText = "RtApi::openStream: a stream is already open!";
        return RTAUDIO_INVALID_USE;
    }
    if (h.openResult != RTAUDIO_NO_ERROR) return h.openResult;
    // With 480 asked and 1024 granted, the caller reads back 1024 while askedFrames keeps 480.
    if (h.grantFrames != 0) *bufferFrames = h.grantFrames;
    h.open = !h.openLeavesNoStream;
    h.callback = callback;
    h.userData = userData;
    return RTAUDIO_NO_ERROR;
}

RtAudioErrorType RtAudio::startStream() {
    fake::Host& h = fake::host();
    if (h.startResult != RTAUDIO_NO_ERROR) return h.startResult;
    // Set before the thread starts, since runDevice leaves its loop as soon as it reads false.
    h.running.store(true);
    if (h.deviceThread) h.device = std::thread(fake::runDevice);
    return RTAUDIO_NO_ERROR;
}

void RtAudio::closeStream() {
    fake::Host& h = fake::host();
    fake::stopDevice();  // as RtAudio does: no callback runs once this returns
    h.open = false;
    h.callback = nullptr;
    h.userData = nullptr;
}

bool RtAudio::isStreamOpen() const { return fake::host().open; }

bool RtAudio::isStreamRunning() const { return fake::host().running.load(); }

long RtAudio::getStreamLatency() { return fake::host().latency; }

const std::string RtAudio::getErrorText() { return fake::host().errorText; }

}  // namespace rtaudio6
