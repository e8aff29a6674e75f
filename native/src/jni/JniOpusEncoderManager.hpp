/*
 * Names the Java proxy class that stands for an OpusEncoderManager and carries its handle.
 */
#pragma once

#include <Marshal.hpp>

#include "opus/OpusEncoderManager.hpp"

namespace djinni_generated {

struct JniOpusEncoderManager : djinni::JniInterface<lx_opus::OpusEncoderManager, JniOpusEncoderManager> {
    static constexpr const char* kProxyClass = "com/kovadne/lumisonde/opus/JniOpusEncoderManager$CppProxy";
};

}  // namespace djinni_generated
