/*
 * Connects a Java proxy to an Opus decoder that writes into a buffer supplied by Java. create
 * binds that buffer to the decoder for good, and the later calls find the decoder again through
 * the handle. Packets come in as byte arrays, while the decode calls return just an integer: the
 * audio has to be read from the buffer. nativeDestroy must come last, because the other calls need
 * the handle.
 */
#include "JniOpusDecoderManager.hpp"

using djinni::translate;
using djinni_generated::JniOpusDecoderManager;
using Self = lx_opus::OpusDecoderManager;

extern "C" {

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_opus_JniOpusDecoderManager_create(JNIEnv* env, jclass,
                                                                                       jobject outputBuffer) {
    return translate(env, __func__, [&] {
        // The codec writes every result into this buffer: a read-only one is refused here.
        auto codec = Self::create(djinni::NativeDataView::toCppWritable(env, outputBuffer));
        // The codec writes into the buffer for as long as it lives: hold the Java buffer that long,
        // so a buffer the application dropped is never written after it was freed.
        djinni::DataRef keepBuffer = djinni::NativeDataRef::toCpp(env, outputBuffer);
        // The deleter does nothing when called; it exists for what it captures. owner points at
        // the same codec but has a control block of its own, which keeps the real codec reference
        // and the buffer reference together. Passing codec itself to fromCpp would leave the
        // buffer unheld.
        std::shared_ptr<Self> owner(codec.get(), [codec, keepBuffer](Self*) {});
        return JniOpusDecoderManager::fromCpp(env, owner).release();
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_opus_JniOpusDecoderManager_00024CppProxy_nativeDestroy(
    JNIEnv* env, jclass, jlong nativeRef) {
    JniOpusDecoderManager::destroyHandle(env, nativeRef);
}

JNIEXPORT jstring JNICALL Java_com_kovadne_lumisonde_opus_JniOpusDecoderManager_00024CppProxy_native_1start(
    JNIEnv* env, jclass, jlong nativeRef, jint sampleRate, jint channels) {
    return translate(env, __func__, [&] {
        auto r = JniOpusDecoderManager::fromHandle(nativeRef)->start(djinni::I32::toCpp(env, sampleRate),
                                                                     djinni::I32::toCpp(env, channels));
        return djinni::String::fromCpp(env, r).release();
    });
}

JNIEXPORT jint JNICALL Java_com_kovadne_lumisonde_opus_JniOpusDecoderManager_00024CppProxy_native_1decode(
    JNIEnv* env, jclass, jlong nativeRef, jbyteArray packet, jint frameSize) {
    return translate(env, __func__, [&] {
        // bytes has to stay in scope until decode returns, since decode works on what get() hands
        // out.
        const djinni::BinaryArg bytes(env, packet);
        return djinni::I32::fromCpp(env, JniOpusDecoderManager::fromHandle(nativeRef)->decode(
                                             bytes.get(), djinni::I32::toCpp(env, frameSize)));
    });
}

// Opus in-band FEC carries a coarser copy of a frame in the packet after it, so a lost packet 7 is
// recovered by passing packet 8 here.
JNIEXPORT jint JNICALL Java_com_kovadne_lumisonde_opus_JniOpusDecoderManager_00024CppProxy_native_1decodeFec(
    JNIEnv* env, jclass, jlong nativeRef, jbyteArray nextPacket, jint frameSize) {
    return translate(env, __func__, [&] {
        const djinni::BinaryArg bytes(env, nextPacket);
        return djinni::I32::fromCpp(env, JniOpusDecoderManager::fromHandle(nativeRef)->decodeFec(
                                             bytes.get(), djinni::I32::toCpp(env, frameSize)));
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_opus_JniOpusDecoderManager_00024CppProxy_native_1stop(
    JNIEnv* env, jclass, jlong nativeRef) {
    translate(env, __func__, [&] { JniOpusDecoderManager::fromHandle(nativeRef)->stop(); });
}

// Acts on the decoder object alone. The handle stays registered until nativeDestroy, which has to
// follow separately.
JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_opus_JniOpusDecoderManager_00024CppProxy_native_1destroy(
    JNIEnv* env, jclass, jlong nativeRef) {
    translate(env, __func__, [&] { JniOpusDecoderManager::fromHandle(nativeRef)->destroy(); });
}

}  // extern "C"
