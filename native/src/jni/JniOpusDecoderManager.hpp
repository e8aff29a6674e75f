/*
 * Names the Java proxy class through which OpusDecoderManager objects are wrapped, found again and
 * released by handle.
 */
#pragma once

#include <Marshal.hpp>

#include "opus/OpusDecoderManager.hpp"

namespace djinni_generated {

struct JniOpusDecoderManager : djinni::JniInterface<lx_opus::OpusDecoderManager, JniOpusDecoderManager> {
    static constexpr const char* kProxyClass = "com/kovadne/lumisonde/opus/JniOpusDecoderManager$CppProxy";
};

}  // namespace djinni_generated
