/*
 * Carries calls from a Java proxy to an Opus encoder whose output buffer is fixed at create. The
 * handle leads back to that encoder for start, the settings, encode and the shutdown calls. start
 * and the setters report through a string, which Java has to inspect, while encode returns an
 * integer and leaves the packet in the buffer. stop and destroy reach the encoder through the
 * handle, so nativeDestroy comes after them.
 */
#include "JniOpusEncoderManager.hpp"

#include "JniOpusApplication.hpp"

using djinni::translate;
using djinni_generated::JniOpusEncoderManager;
using Self = lx_opus::OpusEncoderManager;

extern "C" {

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_opus_JniOpusEncoderManager_create(JNIEnv* env, jclass,
                                                                                       jobject outputBuffer) {
    return translate(env, __func__, [&] {
        // The codec writes every result into this buffer: a read-only one is refused here.
        auto codec = Self::create(djinni::NativeDataView::toCppWritable(env, outputBuffer));
        // The codec writes into the buffer for as long as it lives: hold the Java buffer that long,
        // so a buffer the application dropped is never written after it was freed.
        djinni::DataRef keepBuffer = djinni::NativeDataRef::toCpp(env, outputBuffer);
        // The proxy must own the encoder and the buffer as one unit. This second shared_ptr does
        // that: its deleter frees nothing when it runs, but its captures hold both references for
        // as long as the control block exists. Without the capture of codec, the encoder would be
        // gone when this lambda returns and owner would dangle.
        std::shared_ptr<Self> owner(codec.get(), [codec, keepBuffer](Self*) {});
        return JniOpusEncoderManager::fromCpp(env, owner).release();
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_opus_JniOpusEncoderManager_00024CppProxy_nativeDestroy(
    JNIEnv* env, jclass, jlong nativeRef) {
    JniOpusEncoderManager::destroyHandle(env, nativeRef);
}

JNIEXPORT jstring JNICALL Java_com_kovadne_lumisonde_opus_JniOpusEncoderManager_00024CppProxy_native_1start(
    JNIEnv* env, jclass, jlong nativeRef, jint sampleRate, jint channels, jobject application) {
    return translate(env, __func__, [&] {
        // The conversions are call arguments, so their order is unspecified and none may rely on
        // another having run first. All of them finish before start is entered.
        auto r = JniOpusEncoderManager::fromHandle(nativeRef)->start(
            djinni::I32::toCpp(env, sampleRate), djinni::I32::toCpp(env, channels),
            djinni_generated::JniOpusApplication::toCpp(env, application));
        // release() gives up ownership of the local reference. Otherwise the wrapper would delete
        // it on leaving the lambda, and Java would receive a dead reference.
        return djinni::String::fromCpp(env, r).release();
    });
}

JNIEXPORT jstring JNICALL Java_com_kovadne_lumisonde_opus_JniOpusEncoderManager_00024CppProxy_native_1setEncoderBitrate(
    JNIEnv* env, jclass, jlong nativeRef, jint bitrate) {
    return translate(env, __func__, [&] {
        auto r = JniOpusEncoderManager::fromHandle(nativeRef)->setEncoderBitrate(djinni::I32::toCpp(env, bitrate));
        return djinni::String::fromCpp(env, r).release();
    });
}

JNIEXPORT jstring JNICALL Java_com_kovadne_lumisonde_opus_JniOpusEncoderManager_00024CppProxy_native_1setInbandFec(
    JNIEnv* env, jclass, jlong nativeRef, jboolean enabled) {
    return translate(env, __func__, [&] {
        auto r = JniOpusEncoderManager::fromHandle(nativeRef)->setInbandFec(djinni::Bool::toCpp(env, enabled));
        return djinni::String::fromCpp(env, r).release();
    });
}

// The number is not scaled on the way: 10 arrives at the encoder object as 10, not as 0.1. Opus
// uses the expected loss to decide how much in-band FEC to spend, so this setting works together
// with setInbandFec.
JNIEXPORT jstring JNICALL Java_com_kovadne_lumisonde_opus_JniOpusEncoderManager_00024CppProxy_native_1setPacketLossPercentage(
    JNIEnv* env, jclass, jlong nativeRef, jint percentage) {
    return translate(env, __func__, [&] {
        auto r = JniOpusEncoderManager::fromHandle(nativeRef)->setPacketLossPercentage(djinni::I32::toCpp(env, percentage));
        return djinni::String::fromCpp(env, r).release();
    });
}

// With discontinuous transmission Opus sends very little during silence, so this setting affects
// what encode produces later.
JNIEXPORT jstring JNICALL Java_com_kovadne_lumisonde_opus_JniOpusEncoderManager_00024CppProxy_native_1setDtx(
    JNIEnv* env, jclass, jlong nativeRef, jboolean enabled) {
    return translate(env, __func__, [&] {
        auto r = JniOpusEncoderManager::fromHandle(nativeRef)->setDtx(djinni::Bool::toCpp(env, enabled));
        return djinni::String::fromCpp(env, r).release();
    });
}

JNIEXPORT jint JNICALL Java_com_kovadne_lumisonde_opus_JniOpusEncoderManager_00024CppProxy_native_1encode(
    JNIEnv* env, jclass, jlong nativeRef, jbyteArray pcm, jint offset, jint maxPacketBytes, jint frameSize) {
    return translate(env, __func__, [&] {
        const djinni::BinaryArg bytes(env, pcm);
        // The whole array goes in along with the offset; nothing is cut off here. The three
        // integers have the same type, so a swap of maxPacketBytes and frameSize would compile
        // unnoticed: keep the order of encode's parameters.
        return djinni::I32::fromCpp(env, JniOpusEncoderManager::fromHandle(nativeRef)->encode(
                                             bytes.get(), djinni::I32::toCpp(env, offset),
                                             djinni::I32::toCpp(env, maxPacketBytes),
                                             djinni::I32::toCpp(env, frameSize)));
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_opus_JniOpusEncoderManager_00024CppProxy_native_1stop(
    JNIEnv* env, jclass, jlong nativeRef) {
    translate(env, __func__, [&] { JniOpusEncoderManager::fromHandle(nativeRef)->stop(); });
}

// Leaves the handle in place, as stop does; the proxy's reference to the encoder goes with
// nativeDestroy.
JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_opus_JniOpusEncoderManager_00024CppProxy_native_1destroy(
    JNIEnv* env, jclass, jlong nativeRef) {
    translate(env, __func__, [&] { JniOpusEncoderManager::fromHandle(nativeRef)->destroy(); });
}

}  // extern "C"
