/*
 * Lets Java create a NoiseManager and drive it through a numeric handle. create wraps the shared
 * C++ object in a Java proxy; later calls pass the handle back, fromHandle finds the object, and
 * arguments and results are converted around the call. nativeDestroy gives the handle up, so it
 * must be the last call made with it.
 */
#include "JniNoiseManager.hpp"

using djinni::translate;
using djinni_generated::JniNoiseManager;
using Self = lx_noise::NoiseManager;

extern "C" {

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_noise_JniNoiseManager_create(JNIEnv* env, jclass) {
    return translate(env, __func__, [&] { return JniNoiseManager::fromCpp(env, Self::create()).release(); });
}

// The exported names follow JNI mangling: _00024 stands for the $ before CppProxy and _1 for an
// underscore, so native_1processFrame is Java's native_processFrame. Renaming one side alone
// breaks the lookup.
JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_noise_JniNoiseManager_00024CppProxy_nativeDestroy(JNIEnv* env, jclass,
                                                                                                   jlong nativeRef) {
    JniNoiseManager::destroyHandle(env, nativeRef);
}

JNIEXPORT jint JNICALL Java_com_kovadne_lumisonde_noise_JniNoiseManager_00024CppProxy_native_1getRequiredSamplesCount(
    JNIEnv* env, jclass, jlong nativeRef) {
    return translate(env, __func__, [&] {
        return djinni::I32::fromCpp(env, JniNoiseManager::fromHandle(nativeRef)->getRequiredSamplesCount());
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_noise_JniNoiseManager_00024CppProxy_native_1enableVoiceDetectionCutoff(
    JNIEnv* env, jclass, jlong nativeRef, jlong voiceHoldMs, jfloat voiceThreshold, jfloat inputMix) {
    translate(env, __func__, [&] {
        JniNoiseManager::fromHandle(nativeRef)->enableVoiceDetectionCutoff(djinni::I64::toCpp(env, voiceHoldMs),
                                                                           djinni::F32::toCpp(env, voiceThreshold),
                                                                           djinni::F32::toCpp(env, inputMix));
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_noise_JniNoiseManager_00024CppProxy_native_1disableVoiceDetectionCutoff(
    JNIEnv* env, jclass, jlong nativeRef) {
    translate(env, __func__, [&] { JniNoiseManager::fromHandle(nativeRef)->disableVoiceDetectionCutoff(); });
}

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_noise_JniNoiseManager_00024CppProxy_native_1processFrame(
    JNIEnv* env, jclass, jlong nativeRef, jbyteArray frame, jint offset, jint size) {
    return translate(env, __func__, [&] {
        // A named local keeps the bytes available during the call and until its result has been
        // converted.
        const djinni::BinaryArg bytes(env, frame);
        auto r = JniNoiseManager::fromHandle(nativeRef)->processFrame(bytes.get(), djinni::I32::toCpp(env, offset),
                                                                      djinni::I32::toCpp(env, size));
        // Processed bytes and an error string share one return path: the Outcome tells Java which
        // of them it got.
        return djinni::Outcome<djinni::Binary, djinni::String>::fromCpp(env, r).release();
    });
}

}  // extern "C"
