#include "echo/EchoCancellerImpl.hpp"

#include "echo/AudioProcessingOptions.hpp"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace lx_echo {

namespace {

// How often the canceller's own measures are read: every 10th block (100 ms).
constexpr int kStatsEvery = 10;

inline int16_t toInt16(float v) {
    v = v * 32768.0f;
    v = v > -32768.0f ? v : -32768.0f;
    v = v < 32767.0f ? v : 32767.0f;
    return static_cast<int16_t>(std::lrintf(v));
}

}  // namespace

std::shared_ptr<EchoCanceller> EchoCanceller::create(int32_t sampleRate, int32_t channels) {
    return std::make_shared<EchoCancellerImpl>(sampleRate, channels);
}

EchoCancellerImpl::EchoCancellerImpl(int32_t sampleRate, int32_t channelCount)
    : rate(sampleRate), channels(channelCount) {
    if (rate != 8000 && rate != 16000 && rate != 32000 && rate != 48000) {
        throw std::invalid_argument("echo canceller: sample rate " + std::to_string(rate) +
                                    " Hz is not one of 8000, 16000, 32000, 48000");
    }
    if (channels != 1 && channels != 2) {
        throw std::invalid_argument("echo canceller: " + std::to_string(channels) + " channels, not 1 or 2");
    }
    samples = static_cast<size_t>(rate / 100);
    planar.resize(samples * static_cast<size_t>(channels));
    processed.resize(planar.size());
    for (int32_t c = 0; c < channels; ++c) {
        planarPtrs.push_back(planar.data() + samples * static_cast<size_t>(c));
        processedPtrs.push_back(processed.data() + samples * static_cast<size_t>(c));
    }

    apm.reset(createAudioProcessing());
    if (!apm) throw std::runtime_error("echo canceller: the audio processing module could not be made");
    auto* ec = apm->echo_cancellation();
    if (apm->high_pass_filter()->Enable(true) != 0 || ec->enable_drift_compensation(false) != 0 ||
        ec->set_suppression_level(webrtc::EchoCancellation::kModerateSuppression) != 0 ||
        ec->enable_metrics(true) != 0 || ec->enable_delay_logging(true) != 0 || ec->Enable(true) != 0) {
        throw std::runtime_error("echo canceller: the echo canceller could not be set up");
    }
}

EchoCancellerImpl::~EchoCancellerImpl() = default;

int32_t EchoCancellerImpl::getFrameBytes() { return static_cast<int32_t>(planar.size() * 2); }

void EchoCancellerImpl::checkSize(const char* side, size_t size) const {
    const size_t want = planar.size() * 2;
    if (size != want) {
        throw std::invalid_argument(std::string("echo canceller: ") + side + " block of " + std::to_string(size) +
                                    " bytes, expected " + std::to_string(want) + " (10 ms at " +
                                    std::to_string(rate) + " Hz, " + std::to_string(channels) +
                                    (channels == 1 ? " channel" : " channels") + ", 16-bit)");
    }
}

void EchoCancellerImpl::toPlanar(const uint8_t* frame) {
    const size_t ch = static_cast<size_t>(channels);
    for (size_t i = 0; i < samples; ++i) {
        for (size_t c = 0; c < ch; ++c) {
            const size_t at = 2 * (i * ch + c);
            const auto v = static_cast<int16_t>(frame[at] | (frame[at + 1] << 8));
            planar[c * samples + i] = static_cast<float>(v) * (1.0f / 32768.0f);
        }
    }
}

void EchoCancellerImpl::fromPlanar(uint8_t* out) const {
    const size_t ch = static_cast<size_t>(channels);
    for (size_t i = 0; i < samples; ++i) {
        for (size_t c = 0; c < ch; ++c) {
            const auto v = static_cast<uint16_t>(toInt16(processed[c * samples + i]));
            const size_t at = 2 * (i * ch + c);
            out[at] = static_cast<uint8_t>(v & 0xff);
            out[at + 1] = static_cast<uint8_t>(v >> 8);
        }
    }
}

void EchoCancellerImpl::analyzeRender(const uint8_t* frame, size_t size) {
    checkSize("render", size);
    toPlanar(frame);
    const webrtc::StreamConfig stream(rate, static_cast<size_t>(channels));
    if (const int e = apm->ProcessReverseStream(planarPtrs.data(), stream, stream, processedPtrs.data()); e != 0)
        throw std::runtime_error("echo canceller: the render block was refused (error " + std::to_string(e) + ")");
}

void EchoCancellerImpl::analyzeRender(const std::vector<uint8_t>& frame) { analyzeRender(frame.data(), frame.size()); }

void EchoCancellerImpl::processCaptureInto(const uint8_t* frame, size_t size, uint8_t* out) {
    checkSize("capture", size);
    toPlanar(frame);
    const webrtc::StreamConfig stream(rate, static_cast<size_t>(channels));
    // The delay-agnostic mode finds the delay itself; this value only has to be set.
    apm->set_stream_delay_ms(0);
    if (const int e = apm->ProcessStream(planarPtrs.data(), stream, stream, processedPtrs.data()); e != 0)
        throw std::runtime_error("echo canceller: the capture block was refused (error " + std::to_string(e) + ")");
    fromPlanar(out);
    if (++framesSinceStats >= kStatsEvery) {
        framesSinceStats = 0;
        updateStats();
    }
}

std::vector<uint8_t> EchoCancellerImpl::processCapture(const std::vector<uint8_t>& frame) {
    checkSize("capture", frame.size());
    std::vector<uint8_t> out(frame.size());
    processCaptureInto(frame.data(), frame.size(), out.data());
    return out;
}

void EchoCancellerImpl::updateStats() {
    webrtc::EchoCancellation::Metrics m;
    if (apm->echo_cancellation()->GetMetrics(&m) == 0) {
        // -100 is the module's "not measured yet".
        const int v = m.echo_return_loss_enhancement.instant;
        erle.store(v > -100 ? static_cast<double>(v) : 0.0, std::memory_order_relaxed);
    }
    int median = 0, deviation = 0;
    float poor = 0;
    if (apm->echo_cancellation()->GetDelayMetrics(&median, &deviation, &poor) == 0 && median >= 0)
        delay.store(median, std::memory_order_relaxed);
}

EchoStats EchoCancellerImpl::getStats() {
    return EchoStats{erle.load(std::memory_order_relaxed), delay.load(std::memory_order_relaxed)};
}

}  // namespace lx_echo
