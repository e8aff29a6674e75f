/*
 * Maps the audio types shared by the manager's calls between C++ and Java: enums by class name
 * alone, records by a class name and a table of fields. The tables nest, so a device brings its
 * list of sample rates along and an error wrapper brings its inner errors. Nothing here runs by
 * itself; the djinni bases use these descriptions when a native function converts a value.
 */
#pragma once

#include <Marshal.hpp>

#include "rtaudio/AudioTypes.hpp"

namespace djinni_generated {

// Converted from Java to pick the API when an audio manager is created.
struct JniAudioApiType : djinni::JniEnum<lx_rtaudio::AudioApiType, JniAudioApiType> {
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/rtaudio/JniAudioApiType";
};

struct JniAudioFormat : djinni::JniEnum<lx_rtaudio::AudioFormat, JniAudioFormat> {
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/rtaudio/JniAudioFormat";
};

// Declared ahead of JniAudioErrorWrapper, which names it as a marshaller.
struct JniAudioError : djinni::JniEnum<lx_rtaudio::AudioError, JniAudioError> {
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/rtaudio/JniAudioError";
};

struct JniAudioDevice : djinni::JniRecord<lx_rtaudio::AudioDevice, JniAudioDevice> {
    using R = lx_rtaudio::AudioDevice;
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/rtaudio/JniAudioDevice";
    // The marshaller must fit the C++ member's type: channel counts and rates go as I64, the two
    // default flags as Bool, and sampleRates as a list of I64.
    static constexpr auto kFields = std::make_tuple(
        djinni::field<djinni::I64, &R::id>("id"), djinni::field<djinni::String, &R::name>("name"),
        djinni::field<djinni::I64, &R::outputChannels>("outputChannels"),
        djinni::field<djinni::I64, &R::inputChannels>("inputChannels"),
        djinni::field<djinni::I64, &R::duplexChannels>("duplexChannels"),
        djinni::field<djinni::Bool, &R::isDefaultOutput>("isDefaultOutput"),
        djinni::field<djinni::Bool, &R::isDefaultInput>("isDefaultInput"),
        djinni::field<djinni::I64, &R::currentSampleRate>("currentSampleRate"),
        djinni::field<djinni::I64, &R::preferredSampleRate>("preferredSampleRate"),
        djinni::field<djinni::List<djinni::I64>, &R::sampleRates>("sampleRates"));
};

struct JniAudioLibError : djinni::JniRecord<lx_rtaudio::AudioLibError, JniAudioLibError> {
    using R = lx_rtaudio::AudioLibError;
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/rtaudio/JniAudioLibError";
    // The error code travels as text, like the message, so Java must not expect a number here.
    static constexpr auto kFields = std::make_tuple(djinni::field<djinni::String, &R::message>("message"),
                                                    djinni::field<djinni::String, &R::errorCode>("errorCode"),
                                                    djinni::field<djinni::String, &R::errorText>("errorText"));
};

struct JniAudioErrorWrapper : djinni::JniRecord<lx_rtaudio::AudioErrorWrapper, JniAudioErrorWrapper> {
    using R = lx_rtaudio::AudioErrorWrapper;
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/rtaudio/JniAudioErrorWrapper";
    // Both parts are optional, so either can be absent in Java: lib carries a record with texts,
    // nonLib a bare enum value.
    static constexpr auto kFields =
        std::make_tuple(djinni::field<djinni::Optional<JniAudioLibError>, &R::lib>("lib"),
                        djinni::field<djinni::Optional<JniAudioError>, &R::nonLib>("nonLib"));
};

}  // namespace djinni_generated
