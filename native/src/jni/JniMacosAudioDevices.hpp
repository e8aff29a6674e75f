/*
 * Binds the C++ MacosAudioDevices interface to its Java proxy class, so Java can hold it by
 * handle.
 */
#pragma once

#include <Marshal.hpp>

#include "macos/MacosAudioDevices.hpp"

namespace djinni_generated {

struct JniMacosAudioDevices : djinni::JniInterface<lx_macos::MacosAudioDevices, JniMacosAudioDevices> {
    static constexpr const char* kProxyClass = "com/kovadne/lumisonde/macos/JniMacosAudioDevices$CppProxy";
};

}  // namespace djinni_generated
