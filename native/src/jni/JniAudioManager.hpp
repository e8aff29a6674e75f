/*
 * Names the Java proxy class through which a C++ AudioManager is handed to Java and back.
 */
#pragma once

#include <Marshal.hpp>

#include "rtaudio/AudioManager.hpp"

namespace djinni_generated {

struct JniAudioManager : djinni::JniInterface<lx_rtaudio::AudioManager, JniAudioManager> {
    static constexpr const char* kProxyClass = "com/kovadne/lumisonde/rtaudio/JniAudioManager$CppProxy";
};

}  // namespace djinni_generated
