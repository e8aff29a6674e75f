// Records and enums of the audio manager, shared by both streams.
#pragma once

#include "platform/rtaudio6/RtAudio6.hpp"
#include "voice/SampleFormat.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lx_rtaudio {

struct AudioDevice {
    int64_t id = 0;
    std::string name;
    int64_t outputChannels = 0;
    int64_t inputChannels = 0;
    int64_t duplexChannels = 0;
    bool isDefaultOutput = false;
    bool isDefaultInput = false;
    int64_t currentSampleRate = 0;
    int64_t preferredSampleRate = 0;
    std::vector<int64_t> sampleRates;
};

// Value N selects RtAudio 6's API number N.
enum class AudioApiType : int {
    UNSPECIFIED = 0,
    MACOSX_CORE = 1,
    LINUX_ALSA = 2,
    UNIX_JACK = 3,
    LINUX_PULSE = 4,
    LINUX_OSS = 5,
    WINDOWS_ASIO = 6,
    WINDOWS_WASAPI = 7,
    WINDOWS_DS = 8,
    RTAUDIO_DUMMY = 9,
};

enum class AudioFormat : int {
    SINT8 = 0,
    SINT16 = 1,
    SINT24 = 2,
    SINT32 = 3,
    FLOAT32 = 4,
    FLOAT64 = 5,
};

// The library's own failures, which RtAudio does not report.
enum class AudioError : int {
    JVM_UNAVAILABLE = 0,
    STREAM_NOT_OPEN = 1,
};

// A failed RtAudio call.
struct AudioLibError {
    std::string message;    // names the step that failed
    std::string errorCode;  // errorToString of the call's RtAudioErrorType
    std::string errorText;  // RtAudio's getErrorText() right after the failure
};

// Exactly one of the two is set.
struct AudioErrorWrapper {
    std::optional<AudioLibError> lib;
    std::optional<AudioError> nonLib;
};

// Any value but SINT16 ... FLOAT64 is SINT8.
inline rtaudio6::RtAudioFormat toRtAudioFormat(AudioFormat format) noexcept {
    static constexpr rtaudio6::RtAudioFormat kFormats[] = {RTAUDIO_SINT16, RTAUDIO_SINT24, RTAUDIO_SINT32,
                                                           RTAUDIO_FLOAT32, RTAUDIO_FLOAT64};
    const auto value = static_cast<unsigned int>(format);
    return value >= 1 && value <= 5 ? kFormats[value - 1] : RTAUDIO_SINT8;
}

// Bytes of one frame of `channels` channels in the device buffer, for the formats
// toRtAudioFormat gives (RtAudio packs 24-bit samples in 3 bytes); no channels, no bytes.
inline std::size_t frameBytes(rtaudio6::RtAudioFormat format, int channels) noexcept {
    std::size_t sample = 1;
    switch (format) {
        case RTAUDIO_SINT16: sample = 2; break;
        case RTAUDIO_SINT24: sample = 3; break;
        case RTAUDIO_SINT32:
        case RTAUDIO_FLOAT32: sample = 4; break;
        case RTAUDIO_FLOAT64: sample = 8; break;
        default: break;
    }
    return channels > 0 ? sample * static_cast<std::size_t>(channels) : 0;
}

// The voice processor's name for a stream's sample format.
inline lx_voice::SampleFormat toSampleFormat(rtaudio6::RtAudioFormat format) noexcept {
    switch (format) {
        case RTAUDIO_SINT16: return lx_voice::SampleFormat::S16;
        case RTAUDIO_SINT24: return lx_voice::SampleFormat::S24;
        case RTAUDIO_SINT32: return lx_voice::SampleFormat::S32;
        case RTAUDIO_FLOAT32: return lx_voice::SampleFormat::F32;
        case RTAUDIO_FLOAT64: return lx_voice::SampleFormat::F64;
        default: return lx_voice::SampleFormat::S8;
    }
}

// The name of an RtAudio error code, for AudioLibError::errorCode.
[[maybe_unused]] static std::string errorToString(rtaudio6::RtAudioErrorType code) {
    switch (code) {
        case rtaudio6::RTAUDIO_WARNING: return "RTAUDIO_WARNING";
        case rtaudio6::RTAUDIO_UNKNOWN_ERROR: return "RTAUDIO_UNKNOWN_ERROR";
        case rtaudio6::RTAUDIO_NO_DEVICES_FOUND: return "RTAUDIO_NO_DEVICES_FOUND";
        case rtaudio6::RTAUDIO_INVALID_DEVICE: return "RTAUDIO_INVALID_DEVICE";
        case rtaudio6::RTAUDIO_DEVICE_DISCONNECT: return "RTAUDIO_DEVICE_DISCONNECT";
        case rtaudio6::RTAUDIO_MEMORY_ERROR: return "RTAUDIO_MEMORY_ERROR";
        case rtaudio6::RTAUDIO_INVALID_PARAMETER: return "RTAUDIO_INVALID_PARAMETER";
        case rtaudio6::RTAUDIO_INVALID_USE: return "RTAUDIO_INVALID_USE";
        case rtaudio6::RTAUDIO_DRIVER_ERROR: return "RTAUDIO_DRIVER_ERROR";
        case rtaudio6::RTAUDIO_SYSTEM_ERROR: return "RTAUDIO_SYSTEM_ERROR";
        case rtaudio6::RTAUDIO_THREAD_ERROR: return "RTAUDIO_THREAD_ERROR";
        default: return "Unknown RtAudioErrorType";
    }
}

}  // namespace lx_rtaudio
