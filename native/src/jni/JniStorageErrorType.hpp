/*
 * Converts the StorageErrorType enum between C++ and Java; JniStorageError uses it for its type
 * field.
 */
#pragma once

#include <Marshal.hpp>

#include "storage/Storage.hpp"

namespace djinni_generated {

struct JniStorageErrorType : djinni::JniEnum<lx_storage::StorageErrorType, JniStorageErrorType> {
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/storage/JniStorageErrorType";
};

}  // namespace djinni_generated
