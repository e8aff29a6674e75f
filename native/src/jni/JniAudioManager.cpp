/*
 * Native entry points through which Java opens, queries and closes audio streams on a manager
 * object. create wraps a manager for Java, and the other functions receive it back as nativeRef,
 * which fromHandle resolves to the C++ object. nativeDestroy gives up that handle, so it has to be
 * the last call made with it. In the exported names _00024 stands for $ and _1 for an underscore,
 * so renaming a Java class or method without its function here breaks the link.
 */
#include "JniAudioManager.hpp"

#include "JniAudioInputListener.hpp"
#include "JniAudioOutputQueue.hpp"
#include "JniAudioTypes.hpp"
#include "JniVoiceProcessor.hpp"

using djinni::translate;
using djinni_generated::JniAudioManager;
using Self = lx_rtaudio::AudioManager;

extern "C" {

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_rtaudio_JniAudioManager_create(JNIEnv* env, jclass,
                                                                                      jobject type) {
    return translate(env, __func__, [&] {
        // release() takes the local reference out of its wrapper; otherwise the wrapper would
        // delete it before the JVM received it as the return value.
        return JniAudioManager::fromCpp(env, Self::create(djinni_generated::JniAudioApiType::toCpp(env, type)))
            .release();
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_rtaudio_JniAudioManager_00024CppProxy_nativeDestroy(
    JNIEnv* env, jclass, jlong nativeRef) {
    JniAudioManager::destroyHandle(env, nativeRef);
}

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_rtaudio_JniAudioManager_00024CppProxy_native_1getDevices(
    JNIEnv* env, jclass, jlong nativeRef) {
    return translate(env, __func__, [&] {
        auto r = JniAudioManager::fromHandle(nativeRef)->getDevices();
        return djinni::List<djinni_generated::JniAudioDevice>::fromCpp(env, r).release();
    });
}

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_rtaudio_JniAudioManager_00024CppProxy_native_1openOutputStream(
    JNIEnv* env, jclass, jlong nativeRef, jlong deviceId, jint sampleRate, jint channels, jobject format,
    jint frameCount, jint bufferSize, jint minQueueSize, jint maxQueueSize, jint holdDelayMs) {
    return translate(env, __func__, [&] {
        // These conversions are arguments of one call, so C++ does not fix the order in which they
        // run; none may depend on another having gone first.
        auto r = JniAudioManager::fromHandle(nativeRef)->openOutputStream(
            djinni::I64::toCpp(env, deviceId), djinni::I32::toCpp(env, sampleRate), djinni::I32::toCpp(env, channels),
            djinni_generated::JniAudioFormat::toCpp(env, format), djinni::I32::toCpp(env, frameCount),
            djinni::I32::toCpp(env, bufferSize), djinni::I32::toCpp(env, minQueueSize),
            djinni::I32::toCpp(env, maxQueueSize), djinni::I32::toCpp(env, holdDelayMs));
        // One return value carries either the output queue or the error, so a refused opening
        // reaches Java as a result to be examined.
        return djinni::Outcome<djinni_generated::JniAudioOutputQueue, djinni_generated::JniAudioErrorWrapper>::fromCpp(
                   env, r)
            .release();
    });
}

// Like the latency and close calls below, this names no stream: the manager itself has to know
// which one is meant.
JNIEXPORT jboolean JNICALL Java_com_kovadne_lumisonde_rtaudio_JniAudioManager_00024CppProxy_native_1isStreamRunning(
    JNIEnv* env, jclass, jlong nativeRef) {
    return translate(env, __func__,
                     [&] { return djinni::Bool::fromCpp(env, JniAudioManager::fromHandle(nativeRef)->isStreamRunning()); });
}

JNIEXPORT jlong JNICALL Java_com_kovadne_lumisonde_rtaudio_JniAudioManager_00024CppProxy_native_1getStreamLatency(
    JNIEnv* env, jclass, jlong nativeRef) {
    return translate(env, __func__,
                     [&] { return djinni::I64::fromCpp(env, JniAudioManager::fromHandle(nativeRef)->getStreamLatency()); });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_rtaudio_JniAudioManager_00024CppProxy_native_1closeStream(
    JNIEnv* env, jclass, jlong nativeRef) {
    // Closes the stream only; nativeRef stays usable until nativeDestroy.
    translate(env, __func__, [&] { JniAudioManager::fromHandle(nativeRef)->closeStream(); });
}

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_rtaudio_JniAudioManager_00024CppProxy_native_1openInputStream(
    JNIEnv* env, jclass, jlong nativeRef, jlong deviceId, jint sampleRate, jint channels, jobject format,
    jobject buffer, jint bufferSize, jint frameCount, jobject listener) {
    return translate(env, __func__, [&] {
        // Converted in this order: format, buffer, listener.
        const auto f = djinni_generated::JniAudioFormat::toCpp(env, format);
        // Named locals keep the order, which arguments written inside the call would not.
        const auto b = djinni::NativeDataRef::toCpp(env, buffer);
        const auto l = djinni_generated::JniAudioInputListener::toCpp(env, listener);
        auto r = JniAudioManager::fromHandle(nativeRef)->openInputStream(deviceId, sampleRate, channels, f, b,
                                                                         bufferSize, frameCount, l);
        // Unlike the output side, success has no object to hand back: captured data goes to the
        // buffer given above, and the result can only describe an error.
        return djinni::Optional<djinni_generated::JniAudioErrorWrapper>::fromCpp(env, r).release();
    });
}

// `processor`: the nativeRef of a JniVoiceProcessor, held open by the Java caller for this call; 0 for none.
JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_rtaudio_JniAudioManager_00024CppProxy_native_1setVoiceProcessor(
    JNIEnv* env, jclass, jlong nativeRef, jlong processor) {
    // Zero must not reach fromHandle, which expects a real handle, so it becomes a null pointer
    // here. The processor's handle still belongs to its own Java object and is not destroyed by
    // this call.
    translate(env, __func__, [&] {
        JniAudioManager::fromHandle(nativeRef)->setVoiceProcessor(
            processor != 0 ? djinni_generated::JniVoiceProcessor::fromHandle(processor) : nullptr);
    });
}

}  // extern "C"
