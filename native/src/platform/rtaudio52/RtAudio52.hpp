// JACK and ALSA through Debian's RtAudio 5.2, behind the RtAudio 6 calls (the layer in
// platform/rtaudio6 hands these two APIs here, PulseAudio to platform/pulse):
//  - openStream and startStream return an RtAudioErrorType instead of throwing, and the text
//    of the error they report stays readable through errorText();
//  - devices are listed by id (never 0) rather than by index, and an id that is no longer
//    listed answers with a blank DeviceInfo (ID 0, empty name);
//  - a listing while a stream runs asks a second 5.2 object: 5.2 answers an error in a listing
//    by aborting the running stream of the object that lists;
//  - a JACK listing that the server refused a client for is asked again, a few times;
//  - a JACK stream whose server shut it down stops and stays open until it is closed, as a
//    PulseAudio stream whose server died (5.2's own handler closed it from a thread of its own,
//    racing the application's calls).
// Every call runs on an application thread, one at a time per object, as in RtAudio itself.
#pragma once

#include "platform/rtaudio6/RtAudio6.hpp"

#if PELLUCAST_RTAUDIO_MAJOR < 6

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rtaudio6 {

class RtAudio52 {
public:
    using ReportFn = void (*)(void* owner, RtAudioErrorType type, const std::string& text);
    using StreamParameters = RtAudio::StreamParameters;
    using StreamOptions = RtAudio::StreamOptions;

    // `report` gets every error and warning, also those of a stream's host thread.
    RtAudio52(std::unique_ptr<::RtAudio> v5, ReportFn report, void* owner);
    ~RtAudio52();
    RtAudio52(const RtAudio52&) = delete;
    RtAudio52& operator=(const RtAudio52&) = delete;

    RtAudio::Api api() const { return _api; }
    std::vector<unsigned int> getDeviceIds();
    RtAudio::DeviceInfo getDeviceInfo(unsigned int deviceId) const;
    RtAudioErrorType openStream(StreamParameters* outputParameters, StreamParameters* inputParameters,
                                RtAudioFormat format, unsigned int sampleRate, unsigned int* bufferFrames,
                                RtAudioCallback callback, void* userData, StreamOptions* options);
    RtAudioErrorType startStream();
    void closeStream();
    bool isStreamOpen() const;
    bool isStreamRunning() const;
    long getStreamLatency();
    const std::string& errorText() const { return _errorText; }

    // Where a host thread finds the object whose stream last called back on it (RtAudio52.cpp).
    struct StreamTag {
        RtAudio52* owner = nullptr;
        std::atomic<uint64_t> generation{0};
    };

private:
    friend struct RtAudio6TestAccess;  // drives the host-thread paths that no host here can

    struct Listed {
        unsigned int index;  // 5.2's device index at the time of listing
        RtAudio::DeviceInfo info;
    };
    class CallScope;

    static int trampoline(void* out, void* in, unsigned int frames, double time, RtAudioStreamStatus status,
                          void* self);
    static void onV5Error(::RtAudioError::Type type, const std::string& text);
    static void onJackShutdown(void* self);

    void takeOverJackShutdown();

    void record(RtAudioErrorType type, const std::string& text);
    void report(RtAudioErrorType type, const std::string& text);
    void onStreamThreadError(RtAudioErrorType type, const std::string& text);
    void list();
    bool lookUp(StreamParameters* in, ::RtAudio::StreamParameters& out, const char* which, unsigned int sampleRate);

    ReportFn _report;
    void* _owner;
    std::unique_ptr<::RtAudio> _v5;
    RtAudio::Api _api;
    std::unique_ptr<::RtAudio> _lister;  // lists while _v5 has a stream open; no error callback
    std::vector<unsigned int> _streamDevices;  // ids the open stream uses

    std::vector<Listed> _listed;
    // A device's identity over 5.2 is its name and which of the devices with that name it is.
    std::map<std::pair<std::string, unsigned int>, unsigned int> _ids;
    unsigned int _nextId = 1;

    RtAudioErrorType _lastError = RTAUDIO_NO_ERROR;
    std::string _errorText;

    // Read on the stream's callback thread; written only while no stream runs.
    RtAudioCallback _callback = nullptr;
    void* _userData = nullptr;
    StreamTag* _tag;

    // Set by libjack's threads, read by application threads and the stream's callback.
    std::atomic<bool> _serverGone{false};  // the server shut the client down; the stream stopped
    std::atomic<bool> _closing{false};     // our own close is running: a shutdown call is ours
};

}  // namespace rtaudio6

#endif
