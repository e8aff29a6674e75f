/*
 * Links the C++ Whiteboard to the Java proxy class that holds its native handle.
 */
#pragma once

#include <Marshal.hpp>

#include "whiteboard/Whiteboard.hpp"

namespace djinni_generated {

struct JniWhiteboard : djinni::JniInterface<lx_whiteboard::Whiteboard, JniWhiteboard> {
    static constexpr const char* kProxyClass = "com/kovadne/lumisonde/whiteboard/JniWhiteboard$CppProxy";
};

}  // namespace djinni_generated
