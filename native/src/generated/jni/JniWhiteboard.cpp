/*
 * Binds the Java whiteboard class and its nested CppProxy to the C++ Whiteboard, with one native
 * function for each kind of value sent across: outcomes, a record, byte arrays and data views. The
 * calls share one path: the handle becomes the object, the argument is converted to C++, the
 * method runs, and a result is converted back to a Java reference. The handle comes from create()
 * and is given up in nativeDestroy, after which it must not be passed in again.
 */
#include "JniWhiteboard.hpp"

#include "JniMyRecord.hpp"

using djinni::translate;
using djinni_generated::JniWhiteboard;
using Self = lx_whiteboard::Whiteboard;

extern "C" {

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_create(JNIEnv* env, jclass) {
    // __func__ is taken outside the lambda on purpose: inside, it would read operator() and not
    // the name of the native function.
    return translate(env, __func__, [&] { return JniWhiteboard::fromCpp(env, Self::create()).release(); });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_00024CppProxy_nativeDestroy(
    JNIEnv* env, jclass, jlong nativeRef) {
    // Passes the raw handle on without looking up the object, and runs outside translate, unlike
    // the other functions here.
    JniWhiteboard::destroyHandle(env, nativeRef);
}

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_00024CppProxy_native_1outcomeSuccess(
    JNIEnv* env, jclass, jlong nativeRef, jstring value) {
    return translate(env, __func__, [&] {
        const auto& self = JniWhiteboard::fromHandle(nativeRef);
        auto r = self->outcomeSuccess(djinni::String::toCpp(env, value));
        // Success and failure are both strings here, so the Outcome's type arguments look alike:
        // which side is filled depends on the method called, not on the marshaller.
        return djinni::Outcome<djinni::String, djinni::String>::fromCpp(env, r).release();
    });
}

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_00024CppProxy_native_1outcomeFailure(
    JNIEnv* env, jclass, jlong nativeRef, jstring value) {
    return translate(env, __func__, [&] {
        const auto& self = JniWhiteboard::fromHandle(nativeRef);
        auto r = self->outcomeFailure(djinni::String::toCpp(env, value));
        // Must name the same Outcome type as outcomeSuccess, success type first and failure type
        // second.
        return djinni::Outcome<djinni::String, djinni::String>::fromCpp(env, r).release();
    });
}

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_00024CppProxy_native_1record(
    JNIEnv* env, jclass, jlong nativeRef, jobject value) {
    return translate(env, __func__, [&] {
        const auto& self = JniWhiteboard::fromHandle(nativeRef);
        auto r = self->record(djinni_generated::JniMyRecord::toCpp(env, value));
        // The same marshaller serves both directions, so a field missing from it would be lost on
        // the way in as well as on the way out.
        return djinni_generated::JniMyRecord::fromCpp(env, r).release();
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_00024CppProxy_native_1sendArray(
    JNIEnv* env, jclass, jlong nativeRef, jbyteArray value) {
    translate(env, __func__, [&] {
        // A named local, so the wrapper around the Java array lives until sendArray has returned.
        const djinni::BinaryArg bytes(env, value);
        JniWhiteboard::fromHandle(nativeRef)->sendArray(bytes.get());
    });
}

JNIEXPORT jbyteArray JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_00024CppProxy_native_1sendAndReceiveArray(
    JNIEnv* env, jclass, jlong nativeRef, jbyteArray value) {
    return translate(env, __func__, [&] {
        const djinni::BinaryArg bytes(env, value);
        auto r = JniWhiteboard::fromHandle(nativeRef)->sendAndReceiveArray(bytes.get());
        // The reply is converted while bytes is still in scope, and goes back as a Java array of
        // its own type, jbyteArray.
        return djinni::Binary::fromCpp(env, r).release();
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_00024CppProxy_native_1sendDataview(
    JNIEnv* env, jclass, jlong nativeRef, jobject value) {
    // Takes a jobject where sendArray takes a jbyteArray, hence NativeDataView in place of
    // BinaryArg.
    translate(env, __func__,
              [&] { JniWhiteboard::fromHandle(nativeRef)->sendDataview(djinni::NativeDataView::toCpp(env, value)); });
}

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_whiteboard_JniWhiteboard_00024CppProxy_native_1sendAndReceiveDataview(
    JNIEnv* env, jclass, jlong nativeRef, jobject value) {
    return translate(env, __func__, [&] {
        auto r = JniWhiteboard::fromHandle(nativeRef)->sendAndReceiveDataview(djinni::NativeDataView::toCpp(env, value));
        return djinni::NativeDataView::fromCpp(env, r).release();
    });
}

}  // extern "C"
