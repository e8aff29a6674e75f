/*
 * Maps the Dummy record to its Java class; having no fields, it uses an empty tuple.
 */
#pragma once

#include <Marshal.hpp>

#include "common/Records.hpp"

namespace djinni_generated {

struct JniDummy : djinni::JniRecord<lx_common::Dummy, JniDummy> {
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/common/JniDummy";
    static constexpr auto kFields = std::make_tuple();
};

}  // namespace djinni_generated
