/*
 * Describes how a voice statistics record maps onto its Java class, as a table of fields.
 */
#pragma once

#include <Marshal.hpp>

#include "voice/VoiceProcessor.hpp"

namespace djinni_generated {

struct JniVoiceStats : djinni::JniRecord<lx_voice::VoiceStats, JniVoiceStats> {
    using R = lx_voice::VoiceStats;
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/voice/JniVoiceStats";
    // Each entry ties a C++ member to a Java field name and a converter, F64 for double, I32 for
    // int and I64 for long. Name and type must match the Java class, so change both sides
    // together.
    static constexpr auto kFields =
        std::make_tuple(djinni::field<djinni::F64, &R::echoReturnLossEnhancementDb>("echoReturnLossEnhancementDb"),
                        djinni::field<djinni::I32, &R::echoDelayMs>("echoDelayMs"),
                        djinni::field<djinni::I32, &R::streamDelayMs>("streamDelayMs"),
                        djinni::field<djinni::F64, &R::gainDb>("gainDb"),
                        djinni::field<djinni::I64, &R::captureBlocks>("captureBlocks"),
                        djinni::field<djinni::I64, &R::renderBlocks>("renderBlocks"),
                        djinni::field<djinni::I64, &R::renderBlocksDropped>("renderBlocksDropped"));
};

}  // namespace djinni_generated
