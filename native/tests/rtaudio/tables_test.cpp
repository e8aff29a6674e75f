// Tables that need no sound server: error names, the 5.2 error and API mappings, formats.
#include "platform/rtaudio6/RtAudio6.hpp"
#include "rtaudio/AudioTypes.hpp"

#include <gtest/gtest.h>

namespace {

using rtaudio6::RtAudioErrorType;
using rtaudio6::RtAudioFormat;
using R6 = rtaudio6::RtAudio;
using lx_rtaudio::AudioFormat;
using lx_rtaudio::errorToString;

// The rows run one step past each end of the named range 1 to 11. Code 0 gets the same fallback
// text as 12, -1 and 1000, so a caller can't use this text to tell success from an unknown code.
TEST(ErrorToString, NamesEveryRtAudioCodeAndNothingElse) {
    const std::pair<int, const char*> table[] = {
        {0, "Unknown RtAudioErrorType"},    {1, "RTAUDIO_WARNING"},
        {2, "RTAUDIO_UNKNOWN_ERROR"},       {3, "RTAUDIO_NO_DEVICES_FOUND"},
        {4, "RTAUDIO_INVALID_DEVICE"},      {5, "RTAUDIO_DEVICE_DISCONNECT"},
        {6, "RTAUDIO_MEMORY_ERROR"},        {7, "RTAUDIO_INVALID_PARAMETER"},
        {8, "RTAUDIO_INVALID_USE"},         {9, "RTAUDIO_DRIVER_ERROR"},
        {10, "RTAUDIO_SYSTEM_ERROR"},       {11, "RTAUDIO_THREAD_ERROR"},
        {12, "Unknown RtAudioErrorType"},   {-1, "Unknown RtAudioErrorType"},
        {1000, "Unknown RtAudioErrorType"},
    };
    for (const auto& [code, text] : table) {
        // Four rows share the fallback text, so the message adds the number to show which one
        // failed.
        EXPECT_EQ(errorToString(static_cast<RtAudioErrorType>(code)), text) << "code " << code;
    }
}

#if PELLUCAST_RTAUDIO_MAJOR < 6
// Checks the mapping through errorToString, so a wrong code shows up as a wrong name. The numbers
// differ between versions: MEMORY_ERROR is 5 in 5.2 but 6 in the table above, where a plain cast
// would yield RTAUDIO_DEVICE_DISCONNECT. DEBUG_WARNING has no counterpart and joins WARNING.
TEST(RtAudio6Layer, MapsEvery52ErrorTypeByName) {
    const std::pair<::RtAudioError::Type, const char*> table[] = {
        {::RtAudioError::WARNING, "RTAUDIO_WARNING"},
        {::RtAudioError::DEBUG_WARNING, "RTAUDIO_WARNING"},
        {::RtAudioError::UNSPECIFIED, "RTAUDIO_UNKNOWN_ERROR"},
        {::RtAudioError::NO_DEVICES_FOUND, "RTAUDIO_NO_DEVICES_FOUND"},
        {::RtAudioError::INVALID_DEVICE, "RTAUDIO_INVALID_DEVICE"},
        {::RtAudioError::MEMORY_ERROR, "RTAUDIO_MEMORY_ERROR"},
        {::RtAudioError::INVALID_PARAMETER, "RTAUDIO_INVALID_PARAMETER"},
        {::RtAudioError::INVALID_USE, "RTAUDIO_INVALID_USE"},
        {::RtAudioError::DRIVER_ERROR, "RTAUDIO_DRIVER_ERROR"},
        {::RtAudioError::SYSTEM_ERROR, "RTAUDIO_SYSTEM_ERROR"},
        {::RtAudioError::THREAD_ERROR, "RTAUDIO_THREAD_ERROR"},
    };
    for (const auto& [type, name] : table) {
        EXPECT_EQ(errorToString(rtaudio6::errorTypeFromV5(type)), name) << "5.2 type " << type;
    }
}

TEST(RtAudio6Layer, MapsApisByNameBothWays) {
    // 5.2 numbers its APIs in another order; each must land on the one of the same name.
    for (int i = R6::UNSPECIFIED; i < R6::NUM_APIS; ++i) {
        const auto api = static_cast<R6::Api>(i);
        const ::RtAudio::Api v5 = R6::toV5(api);
        // Coming back to the same value proves that no two APIs share a 5.2 number.
        EXPECT_EQ(R6::fromV5(v5), api) << i;
        if (api != R6::UNSPECIFIED) {
            // 5.2 gives an empty name for a number outside its own list.
            EXPECT_NE(::RtAudio::getApiName(v5), "") << i;
        }
    }
    // The round trip would still pass if toV5 and fromV5 swapped the same two APIs; these fixed
    // names catch that.
    EXPECT_EQ(::RtAudio::getApiName(R6::toV5(R6::UNIX_JACK)), "jack");
    EXPECT_EQ(::RtAudio::getApiName(R6::toV5(R6::LINUX_PULSE)), "pulse");
    EXPECT_EQ(::RtAudio::getApiName(R6::toV5(R6::LINUX_ALSA)), "alsa");
    EXPECT_EQ(::RtAudio::getApiName(R6::toV5(R6::MACOSX_CORE)), "core");
    EXPECT_EQ(::RtAudio::getApiName(R6::toV5(R6::WINDOWS_WASAPI)), "wasapi");
    EXPECT_EQ(::RtAudio::getApiName(R6::toV5(R6::WINDOWS_ASIO)), "asio");
    // NUM_APIS is a count, not an API, and the loop stops before it; it must map to UNSPECIFIED.
    EXPECT_EQ(R6::toV5(R6::NUM_APIS), ::RtAudio::UNSPECIFIED);
}
#endif

// RtAudio's formats are bit flags, so the enum value can't be cast: 3 must become RTAUDIO_SINT32,
// which is 8. The values 6 and -1 lie just outside the enum's range and take the fallback.
TEST(AudioFormatTable, ConvertsEachFormatAndFallsBackToSint8) {
    const std::pair<int, RtAudioFormat> table[] = {
        {0, RTAUDIO_SINT8},   {1, RTAUDIO_SINT16},  {2, RTAUDIO_SINT24}, {3, RTAUDIO_SINT32},
        {4, RTAUDIO_FLOAT32}, {5, RTAUDIO_FLOAT64}, {6, RTAUDIO_SINT8},  {-1, RTAUDIO_SINT8},
    };
    for (const auto& [value, format] : table) {
        EXPECT_EQ(lx_rtaudio::toRtAudioFormat(static_cast<AudioFormat>(value)), format) << value;
    }
}

}  // namespace
