/*
 * Picks one of two back ends when an RtAudio object is built, forwards the device and stream calls
 * to it, and translates RtAudio 5.2's enumerators by name. The constructor sets exactly one of
 * _pulse and _v52 for the object's whole life, so testing _pulse is enough to choose the target.
 * Errors travel the other way, from the back end through reportFrom to the application's callback
 * or, without one, to stderr.
 */
#include "platform/rtaudio6/RtAudio6.hpp"

#if PELLUCAST_RTAUDIO_MAJOR < 6

#include "platform/pulse/PulseBackend.hpp"
#include "platform/rtaudio52/RtAudio52.hpp"

#include <iostream>

namespace rtaudio6 {

// With no default case, a compiler that warns about unhandled enumerators can point out a missing
// one; the final return catches values outside the enumeration. RTAUDIO_DEVICE_DISCONNECT has no
// 5.2 counterpart and never results.
RtAudioErrorType errorTypeFromV5(::RtAudioError::Type type) noexcept {
    switch (type) {
        case ::RtAudioError::WARNING: return RTAUDIO_WARNING;
        case ::RtAudioError::DEBUG_WARNING: return RTAUDIO_WARNING;
        case ::RtAudioError::UNSPECIFIED: return RTAUDIO_UNKNOWN_ERROR;
        case ::RtAudioError::NO_DEVICES_FOUND: return RTAUDIO_NO_DEVICES_FOUND;
        case ::RtAudioError::INVALID_DEVICE: return RTAUDIO_INVALID_DEVICE;
        case ::RtAudioError::MEMORY_ERROR: return RTAUDIO_MEMORY_ERROR;
        case ::RtAudioError::INVALID_PARAMETER: return RTAUDIO_INVALID_PARAMETER;
        case ::RtAudioError::INVALID_USE: return RTAUDIO_INVALID_USE;
        case ::RtAudioError::DRIVER_ERROR: return RTAUDIO_DRIVER_ERROR;
        case ::RtAudioError::SYSTEM_ERROR: return RTAUDIO_SYSTEM_ERROR;
        case ::RtAudioError::THREAD_ERROR: return RTAUDIO_THREAD_ERROR;
    }
    return RTAUDIO_UNKNOWN_ERROR;
}

::RtAudio::Api RtAudio::toV5(Api api) noexcept {
    // Matching by name stays right even where the two enumerations number an API differently,
    // which a cast would not. NUM_APIS becomes UNSPECIFIED.
    switch (api) {
        case UNSPECIFIED: return ::RtAudio::UNSPECIFIED;
        case MACOSX_CORE: return ::RtAudio::MACOSX_CORE;
        case LINUX_ALSA: return ::RtAudio::LINUX_ALSA;
        case UNIX_JACK: return ::RtAudio::UNIX_JACK;
        case LINUX_PULSE: return ::RtAudio::LINUX_PULSE;
        case LINUX_OSS: return ::RtAudio::LINUX_OSS;
        case WINDOWS_ASIO: return ::RtAudio::WINDOWS_ASIO;
        case WINDOWS_WASAPI: return ::RtAudio::WINDOWS_WASAPI;
        case WINDOWS_DS: return ::RtAudio::WINDOWS_DS;
        case RTAUDIO_DUMMY: return ::RtAudio::RTAUDIO_DUMMY;
        case NUM_APIS: break;
    }
    return ::RtAudio::UNSPECIFIED;
}

RtAudio::Api RtAudio::fromV5(::RtAudio::Api api) noexcept {
    switch (api) {
        case ::RtAudio::UNSPECIFIED: return UNSPECIFIED;
        case ::RtAudio::MACOSX_CORE: return MACOSX_CORE;
        case ::RtAudio::LINUX_ALSA: return LINUX_ALSA;
        case ::RtAudio::UNIX_JACK: return UNIX_JACK;
        case ::RtAudio::LINUX_PULSE: return LINUX_PULSE;
        case ::RtAudio::LINUX_OSS: return LINUX_OSS;
        case ::RtAudio::WINDOWS_ASIO: return WINDOWS_ASIO;
        case ::RtAudio::WINDOWS_WASAPI: return WINDOWS_WASAPI;
        case ::RtAudio::WINDOWS_DS: return WINDOWS_DS;
        case ::RtAudio::RTAUDIO_DUMMY: return RTAUDIO_DUMMY;
        case ::RtAudio::NUM_APIS: break;
    }
    return UNSPECIFIED;
}

namespace {

// RtAudio's own choice for UNSPECIFIED is the first API with devices, JACK first: JACK when its
// server runs.
std::unique_ptr<::RtAudio> jackIfRunning() {
    // A count of 0 and an RtAudioError from the count both end in nullptr, which sends the
    // constructor to PulseAudio. On success the probing object itself is handed on and later
    // carries the stream.
    auto jack = std::make_unique<::RtAudio>(::RtAudio::UNIX_JACK);
    try {
        if (jack->getDeviceCount() > 0) return jack;
    } catch (const ::RtAudioError&) {
    }
    return nullptr;
}

}  // namespace

RtAudio::RtAudio(Api api, RtAudioErrorCallback&& errorCallback) : _errorCallback(std::move(errorCallback)) {
    std::unique_ptr<::RtAudio> v5;
    // JACK and ALSA asked for by name go to 5.2 without a probe, so a JACK request does not turn
    // to PulseAudio when no server runs. LINUX_PULSE leaves v5 null. Anything else, say
    // WINDOWS_ASIO, depends on the probe.
    if (api == UNIX_JACK || api == LINUX_ALSA) v5 = std::make_unique<::RtAudio>(toV5(api));
    else if (api != LINUX_PULSE) v5 = jackIfRunning();
    if (v5) {
        // The back end keeps `this` as a plain pointer, which holds because RtAudio can't be
        // copied or moved. _errorCallback is declared before both back ends and so outlives them,
        // and an error during their teardown can still reach it.
        _v52 = Owned<RtAudio52>(new RtAudio52(std::move(v5), &RtAudio::reportFrom, this), [](RtAudio52* p) { delete p; });
        _api = _v52->api();
    } else {
        _pulse = Owned<PulseBackend>(new PulseBackend(&RtAudio::reportFrom, this), [](PulseBackend* p) { delete p; });
        _api = LINUX_PULSE;
    }
}

// Either back end closes an open stream first.
RtAudio::~RtAudio() = default;

RtAudio::Api RtAudio::getCurrentApi() { return _api; }

void RtAudio::report(RtAudioErrorType type, const std::string& text) {
    if (_errorCallback) {
        _errorCallback(type, text);
    } else {
        std::cerr << '\n' << text << "\n\n" << std::flush;
    }
}

// Static with a void* because the back end stores a plain function pointer. It may run on a
// stream's host thread, so the error callback must cope with that.
void RtAudio::reportFrom(void* self, RtAudioErrorType type, const std::string& text) {
    static_cast<RtAudio*>(self)->report(type, text);
}

std::vector<unsigned int> RtAudio::getDeviceIds() {
    if (!_pulse) return _v52->getDeviceIds();
    // beginCall precedes the Pulse calls that list, open, start, close or ask the latency; the
    // other queries go without it.
    _pulse->beginCall();
    return _pulse->getDeviceIds();
}

RtAudio::DeviceInfo RtAudio::getDeviceInfo(unsigned int deviceId) {
    return _pulse ? _pulse->getDeviceInfo(deviceId) : _v52->getDeviceInfo(deviceId);
}

RtAudioErrorType RtAudio::openStream(StreamParameters* outputParameters, StreamParameters* inputParameters,
                                     RtAudioFormat format, unsigned int sampleRate, unsigned int* bufferFrames,
                                     RtAudioCallback callback, void* userData, StreamOptions* options) {
    if (!_pulse)
        return _v52->openStream(outputParameters, inputParameters, format, sampleRate, bufferFrames, callback, userData,
                                options);
    _pulse->beginCall();
    return _pulse->openStream(outputParameters, inputParameters, format, sampleRate, bufferFrames, callback, userData,
                              options);
}

RtAudioErrorType RtAudio::startStream() {
    if (!_pulse) return _v52->startStream();
    _pulse->beginCall();
    return _pulse->startStream();
}

void RtAudio::closeStream() {
    if (!_pulse) return _v52->closeStream();
    _pulse->beginCall();
    _pulse->closeStream();
}

bool RtAudio::isStreamOpen() const { return _pulse ? _pulse->isStreamOpen() : _v52->isStreamOpen(); }

bool RtAudio::isStreamRunning() const { return _pulse ? _pulse->isStreamRunning() : _v52->isStreamRunning(); }

long RtAudio::getStreamLatency() {
    if (!_pulse) return _v52->getStreamLatency();
    _pulse->beginCall();
    return _pulse->getStreamLatency();
}

// Returns a copy, so the caller's text survives later calls that change the back end's.
const std::string RtAudio::getErrorText() { return _pulse ? _pulse->errorText() : _v52->errorText(); }

}  // namespace rtaudio6

#endif
