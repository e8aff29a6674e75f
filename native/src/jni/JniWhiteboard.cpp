/*
 * Passes strings, records, byte arrays and buffer views between Java and a Whiteboard object,
 * mostly by converting the argument, calling the method and converting its result. create makes
 * the proxy, the other methods find the object by handle, and nativeDestroy ends the handle's use.
 * Views need extra care because they refer to memory without owning it: sendAndReceiveDataview
 * sends its result through viewOf, which decides whether the returned buffer must keep the
 * argument alive.
 */
#include "JniWhiteboard.hpp"

#include "JniMyRecord.hpp"

using djinni::translate;
using djinni_generated::JniWhiteboard;
using Self = lx_whiteboard::Whiteboard;

namespace {

// Holds the classes and method IDs that viewOf needs. Members are initialised in declaration
// order, so the class references must stay above the IDs looked up from them. The global
// references also keep the classes loaded, without which the IDs would become invalid.
struct ByteBufferViewInfo {
    djinni::GlobalRef<jclass> buffer = djinni::jniFindClass("java/nio/Buffer");
    djinni::GlobalRef<jclass> byteBuffer = djinni::jniFindClass("java/nio/ByteBuffer");
    // Looked up on Buffer with Buffer as the return type: a method ID needs the exact descriptor,
    // and this one holds whether or not ByteBuffer overrides clear.
    jmethodID clear = djinni::jniGetMethodID(buffer.get(), "clear", "()Ljava/nio/Buffer;");
    jmethodID duplicate = djinni::jniGetMethodID(byteBuffer.get(), "duplicate", "()Ljava/nio/ByteBuffer;");
    jmethodID slice = djinni::jniGetMethodID(byteBuffer.get(), "slice", "(II)Ljava/nio/ByteBuffer;");
};

// A view that lies in the argument's memory comes back as a buffer made from the argument (a
// duplicate, cleared, sliced to the view), so it keeps the argument, and with it the memory,
// reachable: a bare NewDirectByteBuffer over that memory would outlive it once the argument
// were collected. Any other view is the operation's own memory and is wrapped as it is.
djinni::LocalRef<jobject> viewOf(JNIEnv* env, jobject argument, const djinni::DataView& argView,
                                 const djinni::DataView& view) {
    // Addresses are compared as integers, because ordering pointers into unrelated blocks is not
    // defined in C++.
    const auto start = reinterpret_cast<uintptr_t>(argView.buf), at = reinterpret_cast<uintptr_t>(view.buf);
    // Tests that the view lies wholly inside the argument, using subtractions that cannot wrap
    // where start + len could. With an argument at 1000 of length 64, a view at 1016 of length 16
    // passes: offset 16, and 16 is at most 48. A view at 1056 of length 16 has only 8 bytes left
    // and is wrapped on its own. An empty view at 1064 still counts as inside, while a null one
    // never does.
    if (!view.buf || at < start || at - start > argView.len || view.len > argView.len - (at - start))
        return djinni::NativeDataView::fromCpp(env, view);
    const auto& info = djinni::JniClass<ByteBufferViewInfo>::get();
    // The duplicate shares the memory but has its own position and limit, so the caller's buffer
    // is not disturbed by the clear that follows.
    djinni::LocalRef<jobject> duplicate(env->CallObjectMethod(argument, info.duplicate));
    djinni::jniExceptionCheck(env);
    // slice checks its range against the limit, and the caller may have lowered that. clear raises
    // it to the capacity, without erasing any bytes. It returns the duplicate itself, so the next
    // call can go on using duplicate.
    djinni::LocalRef<jobject> cleared(env->CallObjectMethod(duplicate.get(), info.clear));
    djinni::jniExceptionCheck(env);
    // The second number is a length, not an end: the view at 1016 above becomes slice(16, 16).
    // Both casts fit, since a ByteBuffer's capacity is an int and the range test kept both values
    // within the argument.
    djinni::LocalRef<jobject> slice(env->CallObjectMethod(duplicate.get(), info.slice, static_cast<jint>(at - start),
                                                          static_cast<jint>(view.len)));
    djinni::jniExceptionCheck(env);
    DJINNI_ASSERT_MSG(slice, env, "ByteBuffer.slice returned null");
    return slice;
}

}  // namespace

extern "C" {

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_create(JNIEnv* env, jclass) {
    return translate(env, __func__, [&] { return JniWhiteboard::fromCpp(env, Self::create()).release(); });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_00024CppProxy_nativeDestroy(
    JNIEnv* env, jclass, jlong nativeRef) {
    JniWhiteboard::destroyHandle(env, nativeRef);
}

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_00024CppProxy_native_1outcomeSuccess(
    JNIEnv* env, jclass, jlong nativeRef, jstring value) {
    return translate(env, __func__, [&] {
        const auto& self = JniWhiteboard::fromHandle(nativeRef);
        auto r = self->outcomeSuccess(djinni::String::toCpp(env, value));
        // Both sides of the Outcome are strings here and in outcomeFailure, so Java can tell
        // success from failure only by the side that is filled, not by the type.
        return djinni::Outcome<djinni::String, djinni::String>::fromCpp(env, r).release();
    });
}

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_00024CppProxy_native_1outcomeFailure(
    JNIEnv* env, jclass, jlong nativeRef, jstring value) {
    return translate(env, __func__, [&] {
        const auto& self = JniWhiteboard::fromHandle(nativeRef);
        auto r = self->outcomeFailure(djinni::String::toCpp(env, value));
        return djinni::Outcome<djinni::String, djinni::String>::fromCpp(env, r).release();
    });
}

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_00024CppProxy_native_1record(
    JNIEnv* env, jclass, jlong nativeRef, jobject value) {
    return translate(env, __func__, [&] {
        const auto& self = JniWhiteboard::fromHandle(nativeRef);
        auto r = self->record(djinni_generated::JniMyRecord::toCpp(env, value));
        // The returned Java object is built from the result, so it is not the object that was
        // passed in.
        return djinni_generated::JniMyRecord::fromCpp(env, r).release();
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_00024CppProxy_native_1sendArray(
    JNIEnv* env, jclass, jlong nativeRef, jbyteArray value) {
    translate(env, __func__, [&] {
        const djinni::BinaryArg bytes(env, value);
        JniWhiteboard::fromHandle(nativeRef)->sendArray(bytes.get());
    });
}

JNIEXPORT jbyteArray JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_00024CppProxy_native_1sendAndReceiveArray(
    JNIEnv* env, jclass, jlong nativeRef, jbyteArray value) {
    return translate(env, __func__, [&] {
        const djinni::BinaryArg bytes(env, value);
        auto r = JniWhiteboard::fromHandle(nativeRef)->sendAndReceiveArray(bytes.get());
        // The reply gets a Java array of its own, even if its bytes equal those received.
        return djinni::Binary::fromCpp(env, r).release();
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_00024CppProxy_native_1sendDataview(
    JNIEnv* env, jclass, jlong nativeRef, jobject value) {
    // The view points straight into the Java buffer and does not keep it alive; it is good for
    // this call, while Java still holds the argument.
    translate(env, __func__,
              [&] { JniWhiteboard::fromHandle(nativeRef)->sendDataview(djinni::NativeDataView::toCpp(env, value)); });
}

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_00024CppProxy_native_1sendAndReceiveDataview(
    JNIEnv* env, jclass, jlong nativeRef, jobject value) {
    return translate(env, __func__, [&] {
        // Kept in a local because it is needed twice: as the argument of the call, and afterwards
        // as the range against which viewOf compares the result.
        const djinni::DataView argument = djinni::NativeDataView::toCpp(env, value);
        auto r = JniWhiteboard::fromHandle(nativeRef)->sendAndReceiveDataview(argument);
        return viewOf(env, value, argument, r).release();
    });
}

}  // extern "C"
