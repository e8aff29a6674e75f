#pragma once

#include "echo/EchoCanceller.hpp"

#include <atomic>
#include <memory>
#include <string>
#include <vector>

namespace webrtc {
class AudioProcessing;
}

namespace lx_echo {

// Over WebRTC's audio processing (Debian's libwebrtc-audio-processing): its echo canceller with
// the extended filter and the delay-agnostic mode (the echo path's delay is not known to the
// engine: the sound server's and the room's add up), moderate suppression (the high level takes
// more of the near end in double talk for no more echo reduction on the benchmark's path; the low
// one re-converges in seconds, not at once, after the path changes), and the high-pass filter; no
// noise suppression or gain control, which the engine does elsewhere.
class EchoCancellerImpl final : public EchoCanceller {
public:
    EchoCancellerImpl(int32_t sampleRate, int32_t channels);
    ~EchoCancellerImpl() override;

    int32_t getFrameBytes() override;
    void analyzeRender(const std::vector<uint8_t>& frame) override;
    std::vector<uint8_t> processCapture(const std::vector<uint8_t>& frame) override;
    EchoStats getStats() override;

    // As processCapture, into `out` (getFrameBytes() bytes), with no result vector.
    void processCaptureInto(const uint8_t* frame, size_t size, uint8_t* out);
    void analyzeRender(const uint8_t* frame, size_t size);

private:
    void checkSize(const char* side, size_t size) const;
    void toPlanar(const uint8_t* frame);
    void fromPlanar(uint8_t* out) const;
    void updateStats();

    int32_t rate;
    int32_t channels;
    size_t samples;  // per channel, per block
    std::unique_ptr<webrtc::AudioProcessing> apm;
    std::vector<float> planar, processed;  // channel after channel
    std::vector<float*> planarPtrs, processedPtrs;
    int framesSinceStats = 0;
    // Written by the capture side, read by getStats from any thread.
    std::atomic<double> erle{0.0};
    std::atomic<int32_t> delay{0};
};

}  // namespace lx_echo
