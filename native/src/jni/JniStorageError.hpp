/*
 * Marshals StorageError between C++ and Java from a field table: type goes through the nested enum
 * converter JniStorageErrorType, message as a string and code as a 64-bit integer.
 */
#pragma once

#include <Marshal.hpp>

#include "JniStorageErrorType.hpp"
#include "storage/Storage.hpp"

namespace djinni_generated {

struct JniStorageError : djinni::JniRecord<lx_storage::StorageError, JniStorageError> {
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/storage/JniStorageError";
    static constexpr auto kFields =
        std::make_tuple(djinni::field<JniStorageErrorType, &lx_storage::StorageError::type>("type"),
                        djinni::field<djinni::String, &lx_storage::StorageError::message>("message"),
                        djinni::field<djinni::I64, &lx_storage::StorageError::code>("code"));
};

}  // namespace djinni_generated
