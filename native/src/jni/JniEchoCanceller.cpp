/*
 * Binds the Java echo canceller and its nested CppProxy to the C++ EchoCanceller. Java creates one
 * for a sample rate and channel count, asks for the frame size in bytes, then passes played frames
 * to analyzeRender and microphone frames to processCapture, which returns the processed bytes.
 * Both work on the same object through its handle, so they must be given the same one.
 */
#include "JniEchoCanceller.hpp"

#include "JniEchoStats.hpp"

using djinni::translate;
using djinni_generated::JniEchoCanceller;
using Self = lx_echo::EchoCanceller;

extern "C" {

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_echo_JniEchoCanceller_create(JNIEnv* env, jclass, jint sampleRate,
                                                                                 jint channels) {
    return translate(env, __func__, [&] {
        return JniEchoCanceller::fromCpp(
                   env, Self::create(djinni::I32::toCpp(env, sampleRate), djinni::I32::toCpp(env, channels)))
            .release();
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_echo_JniEchoCanceller_00024CppProxy_nativeDestroy(JNIEnv* env, jclass,
                                                                                                   jlong nativeRef) {
    // Ends the handle's life, so no frame call may still be using it.
    JniEchoCanceller::destroyHandle(env, nativeRef);
}

JNIEXPORT jint JNICALL Java_com_kovadne_lumisonde_echo_JniEchoCanceller_00024CppProxy_native_1getFrameBytes(
    JNIEnv* env, jclass, jlong nativeRef) {
    // Counted in bytes, not samples, to match the byte arrays that the two frame calls take.
    return translate(env, __func__,
                     [&] { return djinni::I32::fromCpp(env, JniEchoCanceller::fromHandle(nativeRef)->getFrameBytes()); });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_echo_JniEchoCanceller_00024CppProxy_native_1analyzeRender(
    JNIEnv* env, jclass, jlong nativeRef, jbyteArray frame) {
    translate(env, __func__, [&] {
        const djinni::BinaryArg bytes(env, frame);
        // Returns nothing to Java: what the render frame changes stays inside the native object.
        JniEchoCanceller::fromHandle(nativeRef)->analyzeRender(bytes.get());
    });
}

JNIEXPORT jbyteArray JNICALL Java_com_kovadne_lumisonde_echo_JniEchoCanceller_00024CppProxy_native_1processCapture(
    JNIEnv* env, jclass, jlong nativeRef, jbyteArray frame) {
    return translate(env, __func__, [&] {
        const djinni::BinaryArg bytes(env, frame);
        // The result is converted before bytes goes out of scope, so the input wrapper is still
        // alive during the whole call.
        return djinni::Binary::fromCpp(env, JniEchoCanceller::fromHandle(nativeRef)->processCapture(bytes.get()))
            .release();
    });
}

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_echo_JniEchoCanceller_00024CppProxy_native_1getStats(
    JNIEnv* env, jclass, jlong nativeRef) {
    return translate(env, __func__, [&] {
        return djinni_generated::JniEchoStats::fromCpp(env, JniEchoCanceller::fromHandle(nativeRef)->getStats())
            .release();
    });
}

}  // extern "C"
