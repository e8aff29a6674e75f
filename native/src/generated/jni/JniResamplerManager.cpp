/*
 * Binds the static native methods of the Java class JniResamplerManager and its nested CppProxy to
 * the C++ resampler manager. create() wraps a new object for Java, and the proxy's calls pass a
 * jlong handle that fromHandle() turns back into that object. The function names are the link to
 * Java, with _00024 standing for $ and _1 for an underscore, so a rename on either side breaks it.
 */
#include "JniResamplerManager.hpp"

using djinni::translate;
using djinni_generated::JniResamplerManager;
using Self = lx_sample_rate::ResamplerManager;

extern "C" {

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_libsamplerate_JniResamplerManager_create(
    JNIEnv* env, jclass, jint converterType, jdouble inputSampleRate, jdouble outputSampleRate, jint bitsPerSample,
    jint channels) {
    return translate(env, __func__, [&] {
        auto r = Self::create(djinni::I32::toCpp(env, converterType), djinni::F64::toCpp(env, inputSampleRate),
                              djinni::F64::toCpp(env, outputSampleRate), djinni::I32::toCpp(env, bitsPerSample),
                              djinni::I32::toCpp(env, channels));
        // release() gives up the smart reference, so the raw one outlives this scope and can be
        // returned.
        return JniResamplerManager::fromCpp(env, r).release();
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_libsamplerate_JniResamplerManager_00024CppProxy_nativeDestroy(
    JNIEnv* env, jclass, jlong nativeRef) {
    JniResamplerManager::destroyHandle(env, nativeRef);
}

JNIEXPORT jbyteArray JNICALL Java_com_kovadne_lumisonde_libsamplerate_JniResamplerManager_00024CppProxy_native_1process(
    JNIEnv* env, jclass, jlong nativeRef, jbyteArray input) {
    return translate(env, __func__, [&] {
        const djinni::BinaryArg bytes(env, input);
        auto r = JniResamplerManager::fromHandle(nativeRef)->process(bytes.get());
        return djinni::Binary::fromCpp(env, r).release();
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_libsamplerate_JniResamplerManager_00024CppProxy_native_1destroy(
    JNIEnv* env, jclass, jlong nativeRef) {
    // Calls the object's own destroy() and leaves the handle alone; nativeDestroy above is what
    // gives the handle up.
    translate(env, __func__, [&] { JniResamplerManager::fromHandle(nativeRef)->destroy(); });
}

}  // extern "C"
