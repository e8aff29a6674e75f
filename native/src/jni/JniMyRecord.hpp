/*
 * Marshals MyRecord between C++ and Java by pairing Java field names with C++ members and type
 * converters; the names must match the Java class.
 */
#pragma once

#include <Marshal.hpp>

#include "whiteboard/Whiteboard.hpp"

namespace djinni_generated {

struct JniMyRecord : djinni::JniRecord<lx_whiteboard::MyRecord, JniMyRecord> {
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/whiteboard/JniMyRecord";
    static constexpr auto kFields = std::make_tuple(djinni::field<djinni::I32, &lx_whiteboard::MyRecord::a>("a"),
                                                    djinni::field<djinni::String, &lx_whiteboard::MyRecord::b>("b"));
};

}  // namespace djinni_generated
