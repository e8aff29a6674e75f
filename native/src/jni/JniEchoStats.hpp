/*
 * Describes how the echo canceller's statistics map to Java: the enhancement in decibels as a
 * double, the delay in milliseconds as a 32-bit integer.
 */
#pragma once

#include <Marshal.hpp>

#include "echo/EchoCanceller.hpp"

namespace djinni_generated {

struct JniEchoStats : djinni::JniRecord<lx_echo::EchoStats, JniEchoStats> {
    using R = lx_echo::EchoStats;
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/echo/JniEchoStats";
    static constexpr auto kFields =
        std::make_tuple(djinni::field<djinni::F64, &R::echoReturnLossEnhancementDb>("echoReturnLossEnhancementDb"),
                        djinni::field<djinni::I32, &R::delayMs>("delayMs"));
};

}  // namespace djinni_generated
