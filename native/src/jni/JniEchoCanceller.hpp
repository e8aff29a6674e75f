/*
 * Names the Java proxy class that carries a C++ EchoCanceller handle between Java and native code.
 */
#pragma once

#include <Marshal.hpp>

#include "echo/EchoCanceller.hpp"

namespace djinni_generated {

struct JniEchoCanceller : djinni::JniInterface<lx_echo::EchoCanceller, JniEchoCanceller> {
    static constexpr const char* kProxyClass = "com/kovadne/lumisonde/echo/JniEchoCanceller$CppProxy";
};

}  // namespace djinni_generated
