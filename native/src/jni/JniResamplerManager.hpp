/*
 * Links the C++ ResamplerManager to its Java proxy class, which lives in the libsamplerate
 * package, not sample_rate.
 */
#pragma once

#include <Marshal.hpp>

#include "sample_rate/ResamplerManager.hpp"

namespace djinni_generated {

struct JniResamplerManager : djinni::JniInterface<lx_sample_rate::ResamplerManager, JniResamplerManager> {
    static constexpr const char* kProxyClass = "com/kovadne/lumisonde/libsamplerate/JniResamplerManager$CppProxy";
};

}  // namespace djinni_generated
