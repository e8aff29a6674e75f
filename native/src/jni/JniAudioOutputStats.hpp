/*
 * Describes how the output queue's statistics record maps to its Java class, all three counters as
 * 64-bit integers.
 */
#pragma once

#include <Marshal.hpp>

#include "common/Records.hpp"

namespace djinni_generated {

struct JniAudioOutputStats : djinni::JniRecord<lx_common::AudioOutputStats, JniAudioOutputStats> {
    using R = lx_common::AudioOutputStats;
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/common/JniAudioOutputStats";
    // The compiler checks the member pointers but not the strings, so a renamed field must be
    // changed in both.
    static constexpr auto kFields =
        std::make_tuple(djinni::field<djinni::I64, &R::maxQueueSize>("maxQueueSize"),
                        djinni::field<djinni::I64, &R::queueSize>("queueSize"),
                        djinni::field<djinni::I64, &R::discardedBufferCount>("discardedBufferCount"));
};

}  // namespace djinni_generated
