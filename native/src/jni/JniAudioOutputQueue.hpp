/*
 * Names the Java proxy class that carries a C++ AudioOutputQueue handle, as returned when an
 * output stream opens.
 */
#pragma once

#include <Marshal.hpp>

#include "rtaudio/AudioOutputQueue.hpp"

namespace djinni_generated {

struct JniAudioOutputQueue : djinni::JniInterface<lx_rtaudio::AudioOutputQueue, JniAudioOutputQueue> {
    static constexpr const char* kProxyClass = "com/kovadne/lumisonde/rtaudio/JniAudioOutputQueue$CppProxy";
};

}  // namespace djinni_generated
