/*
 * Binds the voice processor interface to its Java proxy class, whose native methods use the
 * handles.
 */
#pragma once

#include <Marshal.hpp>

#include "voice/VoiceProcessor.hpp"

namespace djinni_generated {

struct JniVoiceProcessor : djinni::JniInterface<lx_voice::VoiceProcessor, JniVoiceProcessor> {
    static constexpr const char* kProxyClass = "com/kovadne/lumisonde/voice/JniVoiceProcessor$CppProxy";
};

}  // namespace djinni_generated
