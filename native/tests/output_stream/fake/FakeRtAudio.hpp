// A scripted stand-in for the RtAudio 6 layer, linked in place of platform/rtaudio6 (it defines
// every rtaudio6::RtAudio member the audio manager calls, so the real one is never pulled from
// the core library). One stream at a time, process-wide. The test scripts what the open and start
// answer, sees what the manager asked for, and plays the device's part: callbacks on the test's
// thread (call) or on a device thread of its own between start and close.
#pragma once

#include "platform/rtaudio6/RtAudio6.hpp"

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace fake {

struct Host {
    // Scripted answers.
    rtaudio6::RtAudioErrorType openResult = rtaudio6::RTAUDIO_NO_ERROR;
    rtaudio6::RtAudioErrorType startResult = rtaudio6::RTAUDIO_NO_ERROR;
    std::string errorText;        // getErrorText() after a failed call
    unsigned int grantFrames = 0;  // 0: as asked
    bool openLeavesNoStream = false;
    long latency = 512;
    bool deviceThread = false;  // start runs callbacks on a thread of its own until close
    unsigned int deviceThreadFrames = 480;
    rtaudio6::RtAudioStreamStatus deviceThreadStatus = 0;  // passed to every device-thread callback

    // What the manager asked for.
    int openCalls = 0;
    rtaudio6::RtAudio::StreamParameters output{};
    bool hadOutput = false, hadInput = false;
    rtaudio6::RtAudioFormat format = 0;
    unsigned int sampleRate = 0, askedFrames = 0;
    bool hadOptions = false;
    rtaudio6::RtAudioStreamFlags optionFlags = ~0u;
    unsigned int optionBuffers = ~0u;
    std::string optionName = "unset";
    int optionPriority = -1;

    // The stream.
    RtAudioCallback callback = nullptr;
    void* userData = nullptr;
    bool open = false;
    std::atomic<bool> running{false};

    // Counted on the device thread around each callback.
    std::atomic<uint64_t> deviceCallbacks{0}, deviceAllocations{0}, deviceFrees{0}, deviceLocks{0};
    std::thread device;
};

Host& host();
void reset();  // closes any stream and forgets everything

// Calls the open stream's callback as the device would, on the calling thread.
int call(void* out, unsigned int nFrames, rtaudio6::RtAudioStreamStatus status = 0);

}  // namespace fake
