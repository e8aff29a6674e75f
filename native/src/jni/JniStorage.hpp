#pragma once

#include <Marshal.hpp>

#include "storage/Storage.hpp"

namespace djinni_generated {

// Storage has static operations only; the proxy class exists for the handle convention.
struct JniStorage : djinni::JniInterface<lx_storage::Storage, JniStorage> {
    static constexpr const char* kProxyClass = "com/kovadne/lumisonde/storage/JniStorage$CppProxy";
};

}  // namespace djinni_generated
