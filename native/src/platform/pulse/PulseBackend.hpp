// The LINUX_PULSE back end of the RtAudio 6 layer, over libpulse's asynchronous API (one
// PulseClient connection per object) rather than RtAudio's blocking pa_simple code.
//
// Devices: every sink is an output device and every source, monitors included, an input device
// (sinks first, then sources, each in the server's order), named by their description, at the
// rate the server runs them. A device keeps its id while this object lives.
//
// Streams: `pa_stream` with PA_STREAM_ADJUST_LATENCY. Playback asks the server to hold two
// periods (tlength) and to ask for one at a time (minreq), half of one on PulseAudio itself so
// that its device runs at half a period rather than at its minimum; capture asks for one-period
// fragments.
// Each stream has a thread of its own that calls the callback once per period of exactly
// `bufferFrames` frames, with no lock held: the loop lock is taken only around the server's calls
// (pa_stream_write, pa_stream_peek), never while the callback runs. So a callback may call
// closeStream or list on another object, and closeStream never waits for a callback of another
// stream. Streams follow the server: moved to another device (by the user, by a default switch),
// corked by a suspended device; they end when the server dies, their device goes away or the
// server refuses a call they need (isStreamRunning() false, the thread gone, the error reported).
// A playback period larger than the server holds for a stream is the open's error.
//
// Capture lets no more than its buffer (a quarter of a second, at least 8 periods) wait in
// libpulse: past that it drops audio, and the next callback hears of it (RTAUDIO_INPUT_OVERFLOW),
// exactly when audio was dropped.
//
// closeStream and the destructor never wait for the server: the stream is disconnected without
// draining, and what the server holds is dropped.
#pragma once

#include "platform/pulse/PulseClient.hpp"
#include "platform/rtaudio6/RtAudio6.hpp"

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace rtaudio6 {

class PulseBackend {
public:
    using ReportFn = void (*)(void* owner, RtAudioErrorType type, const std::string& text);

    // `report` gets every error and warning, also those of a stream's thread; `owner` is passed
    // back to it.
    PulseBackend(ReportFn report, void* owner);
    ~PulseBackend();
    PulseBackend(const PulseBackend&) = delete;
    PulseBackend& operator=(const PulseBackend&) = delete;

    std::vector<unsigned int> getDeviceIds();
    RtAudio::DeviceInfo getDeviceInfo(unsigned int deviceId) const;

    RtAudioErrorType openStream(RtAudio::StreamParameters* outputParameters,
                                RtAudio::StreamParameters* inputParameters, RtAudioFormat format,
                                unsigned int sampleRate, unsigned int* bufferFrames, RtAudioCallback callback,
                                void* userData, RtAudio::StreamOptions* options);
    RtAudioErrorType startStream();
    void closeStream();
    bool isStreamOpen() const;
    bool isStreamRunning() const;
    // What the stream holds at the moment of the call, in frames, from the server's timing and
    // the stream's own thread. Playback: frames handed to the server and not yet played (0 in an
    // underrun). Capture: frames the device has captured and no callback has had yet, the age of
    // the oldest of them; on a monitor the server counts from when its sink plays a frame, so the
    // figure is negative while the monitor has sent audio its sink has still to play.
    long getStreamLatency();
    RtAudioErrorType lastError() const { return _lastError; }
    const std::string& errorText() const { return _errorText; }
    // Clears the last error; the layer calls it as each call begins.
    void beginCall() { _lastError = RTAUDIO_NO_ERROR; }

    struct Stream;  // PulseBackend.cpp

private:
    struct Listed {
        RtAudio::DeviceInfo info;
        std::string serverName;
        bool sink;
    };

    RtAudioErrorType record(RtAudioErrorType type, const std::string& text);
    void list();
    const Listed* find(unsigned int id) const;

    ReportFn _report;
    void* _owner;
    std::unique_ptr<pulse::Client> _client;
    std::vector<Listed> _listed;
    bool _pipeWire = false;  // as the last listing found the server
    // A device's identity: whether it is a sink, and its server name.
    std::map<std::pair<bool, std::string>, unsigned int> _ids;
    unsigned int _nextId = 1;
    std::shared_ptr<Stream> _stream;
    RtAudioErrorType _lastError = RTAUDIO_NO_ERROR;
    std::string _errorText;
};

}  // namespace rtaudio6
