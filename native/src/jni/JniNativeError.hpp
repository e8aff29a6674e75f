/*
 * Marshals NativeError between C++ and Java from a table of two string fields; renaming a Java
 * field means changing its name in kFields too.
 */
#pragma once

#include <Marshal.hpp>

#include "common/Records.hpp"

namespace djinni_generated {

struct JniNativeError : djinni::JniRecord<lx_common::NativeError, JniNativeError> {
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/common/JniNativeError";
    static constexpr auto kFields =
        std::make_tuple(djinni::field<djinni::String, &lx_common::NativeError::label>("label"),
                        djinni::field<djinni::String, &lx_common::NativeError::eventName>("eventName"));
};

}  // namespace djinni_generated
