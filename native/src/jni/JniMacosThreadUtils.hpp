#pragma once

#include <Marshal.hpp>

#include "macos/MacosThreadUtils.hpp"

namespace djinni_generated {

// Static operations only: no proxy is ever made, but the proxy class and its nativeDestroy exist
// like those of every native interface.
struct JniMacosThreadUtils : djinni::JniInterface<lx_macos::MacosThreadUtils, JniMacosThreadUtils> {
    static constexpr const char* kProxyClass = "com/kovadne/lumisonde/macos/JniMacosThreadUtils$CppProxy";
};

}  // namespace djinni_generated
