// Test-only natives for the audio records and enums that no shipped method carries yet: the
// error records travel native -> Java, the format enum Java -> native.
#include "jni/JniAudioTypes.hpp"

using djinni::translate;

extern "C" {

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_rtaudio_RtaudioProbe_errorWrapper(JNIEnv* env, jclass,
                                                                                       jint kind) {
    return translate(env, __func__, [&] {
        lx_rtaudio::AudioErrorWrapper w;
        if (kind == 0) {
            w.lib = lx_rtaudio::AudioLibError{"Opening the output stream failed",
                                              lx_rtaudio::errorToString(rtaudio6::RTAUDIO_INVALID_USE),
                                              "RtApi::openStream: a stream is already open!"};
        } else {
            w.nonLib = static_cast<lx_rtaudio::AudioError>(kind - 1);
        }
        return djinni_generated::JniAudioErrorWrapper::fromCpp(env, w).release();
    });
}

JNIEXPORT jlong JNICALL Java_com_kovadne_lumisonde_rtaudio_RtaudioProbe_rtAudioFormat(JNIEnv* env, jclass,
                                                                                      jobject format) {
    return translate(env, __func__, [&] {
        return static_cast<jlong>(lx_rtaudio::toRtAudioFormat(djinni_generated::JniAudioFormat::toCpp(env, format)));
    });
}

}  // extern "C"
