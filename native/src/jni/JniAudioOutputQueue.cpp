/*
 * Binds the Java output queue's proxy to the C++ AudioOutputQueue: enqueue() takes audio bytes in
 * and getStats() reports on the queue. There is no create function here, since queues reach Java
 * as the result of the audio manager's openOutputStream.
 */
#include "JniAudioOutputQueue.hpp"

#include "JniAudioOutputStats.hpp"

using djinni::translate;
using djinni_generated::JniAudioOutputQueue;

extern "C" {

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_rtaudio_JniAudioOutputQueue_00024CppProxy_nativeDestroy(
    JNIEnv* env, jclass, jlong nativeRef) {
    JniAudioOutputQueue::destroyHandle(env, nativeRef);
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_rtaudio_JniAudioOutputQueue_00024CppProxy_native_1enqueue(
    JNIEnv* env, jclass, jlong nativeRef, jbyteArray data) {
    // Uses Binary::toCpp, which yields a C++ value, and not the scoped BinaryArg that the
    // resampler and echo calls use.
    translate(env, __func__,
              [&] { JniAudioOutputQueue::fromHandle(nativeRef)->enqueue(djinni::Binary::toCpp(env, data)); });
}

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_rtaudio_JniAudioOutputQueue_00024CppProxy_native_1getStats(
    JNIEnv* env, jclass, jlong nativeRef) {
    return translate(env, __func__, [&] {
        return djinni_generated::JniAudioOutputStats::fromCpp(env, JniAudioOutputQueue::fromHandle(nativeRef)->getStats())
            .release();
    });
}

}  // extern "C"
