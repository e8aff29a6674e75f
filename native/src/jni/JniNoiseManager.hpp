/*
 * Ties the C++ NoiseManager to the Java proxy class that carries its native handle.
 */
#pragma once

#include <Marshal.hpp>

#include "noise/NoiseManager.hpp"

namespace djinni_generated {

struct JniNoiseManager : djinni::JniInterface<lx_noise::NoiseManager, JniNoiseManager> {
    static constexpr const char* kProxyClass = "com/kovadne/lumisonde/noise/JniNoiseManager$CppProxy";
};

}  // namespace djinni_generated
