/*
 * Converts the QosClass enum between C++ and Java, as setQos needs for its argument.
 */
#pragma once

#include <Marshal.hpp>

#include "macos/MacosThreadUtils.hpp"

namespace djinni_generated {

struct JniQosClass : djinni::JniEnum<lx_macos::QosClass, JniQosClass> {
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/macos/JniQosClass";
};

}  // namespace djinni_generated
