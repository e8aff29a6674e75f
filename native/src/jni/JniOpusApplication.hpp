/*
 * Converts the OpusApplication enum between C++ and Java, as the encoder's start needs for its
 * argument.
 */
#pragma once

#include <Marshal.hpp>

#include "opus/OpusApplication.hpp"

namespace djinni_generated {

struct JniOpusApplication : djinni::JniEnum<lx_opus::OpusApplication, JniOpusApplication> {
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/opus/JniOpusApplication";
};

}  // namespace djinni_generated
