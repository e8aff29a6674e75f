/*
 * Native entry points for a voice processor that Java creates, switches and reads statistics from.
 * Each function after create finds its object through nativeRef, converts the arguments and
 * forwards them, keeping no state of its own. Destruction takes two steps, because audio managers
 * may share the processor: it is closed first, and then the Java side's handle is given up.
 */
#include "JniVoiceProcessor.hpp"

#include "JniVoiceStats.hpp"

#include "voice/VoiceProcessorImpl.hpp"

using djinni::translate;
using djinni_generated::JniVoiceProcessor;
using Self = lx_voice::VoiceProcessor;

extern "C" {

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_voice_JniVoiceProcessor_create(JNIEnv* env, jclass,
                                                                                   jint sampleRate, jint channels) {
    return translate(env, __func__, [&] {
        return JniVoiceProcessor::fromCpp(
                   env, Self::create(djinni::I32::toCpp(env, sampleRate), djinni::I32::toCpp(env, channels)))
            .release();
    });
}

// Closing the Java object stops the processing at once, even while managers and their streams still
// hold the processor: they go on unprocessed, and the last of them frees it.
JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_voice_JniVoiceProcessor_00024CppProxy_nativeDestroy(JNIEnv* env,
                                                                                                     jclass,
                                                                                                     jlong nativeRef) {
    // A zero handle has no object to close, so it skips the lookup and goes straight to
    // destroyHandle.
    if (nativeRef != 0) {
        // close() is called on the implementation class, hence the cast; a processor of another
        // class gives null and is only released.
        if (auto* p = dynamic_cast<lx_voice::VoiceProcessorImpl*>(JniVoiceProcessor::fromHandle(nativeRef).get()))
            p->close();
    }
    // Has to follow the close: once the handle is destroyed, fromHandle can no longer be used on
    // it.
    JniVoiceProcessor::destroyHandle(env, nativeRef);
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_voice_JniVoiceProcessor_00024CppProxy_native_1setEchoCancellation(
    JNIEnv* env, jclass, jlong nativeRef, jboolean enabled) {
    translate(env, __func__,
              [&] { JniVoiceProcessor::fromHandle(nativeRef)->setEchoCancellation(djinni::Bool::toCpp(env, enabled)); });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_voice_JniVoiceProcessor_00024CppProxy_native_1setNoiseSuppression(
    JNIEnv* env, jclass, jlong nativeRef, jboolean enabled) {
    translate(env, __func__,
              [&] { JniVoiceProcessor::fromHandle(nativeRef)->setNoiseSuppression(djinni::Bool::toCpp(env, enabled)); });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_voice_JniVoiceProcessor_00024CppProxy_native_1setGainControl(
    JNIEnv* env, jclass, jlong nativeRef, jboolean enabled, jint targetLevelDbfs) {
    // The switch and the level travel together, so the level is passed on even when enabled is
    // false. Its sign and range are not checked here.
    translate(env, __func__, [&] {
        JniVoiceProcessor::fromHandle(nativeRef)->setGainControl(djinni::Bool::toCpp(env, enabled),
                                                                 djinni::I32::toCpp(env, targetLevelDbfs));
    });
}

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_voice_JniVoiceProcessor_00024CppProxy_native_1getStats(
    JNIEnv* env, jclass, jlong nativeRef) {
    // Builds a Java record from the statistics of this moment; for newer figures Java has to call
    // again.
    return translate(env, __func__, [&] {
        return djinni_generated::JniVoiceStats::fromCpp(env, JniVoiceProcessor::fromHandle(nativeRef)->getStats())
            .release();
    });
}

}  // extern "C"
