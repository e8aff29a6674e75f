#include "JniResamplerManager.hpp"

#include "sample_rate/ResamplerManager.hpp"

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
        return JniResamplerManager::fromCpp(env, r).release();
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_libsamplerate_JniResamplerManager_00024CppProxy_nativeDestroy(
    JNIEnv* env, jclass, jlong nativeRef) {
    JniResamplerManager::destroyHandle(env, nativeRef);
}

// The chunk is converted straight from the pinned array into the converter's buffer and the
// result handed back from the instance's own bytes for the region copy: no vector in between,
// and nothing allocated per call once its buffers have grown. The conversions are those of
// byte[] (one pinned copy in, one region copy out).
JNIEXPORT jbyteArray JNICALL Java_com_kovadne_lumisonde_libsamplerate_JniResamplerManager_00024CppProxy_native_1process(
    JNIEnv* env, jclass, jlong nativeRef, jbyteArray input) {
    return translate(env, __func__, [&]() -> jbyteArray {
        Self& self = *JniResamplerManager::fromHandle(nativeRef);
        const jsize length = djinni::binaryLength(env, input);
        size_t n = static_cast<size_t>(length);
        self.prepare(n);
        bool read = false;
        djinni::readPinnedBinary(env, input, length, [&](const uint8_t* bytes, size_t count) noexcept {
            self.takeInput(bytes, count);
            read = true;
        });
        // A pinning that failed without an exception read nothing: the chunk is empty, as
        // Binary::toCpp makes it.
        if (!read && n != 0) self.prepare(n = 0);
        const auto out = self.convert(n);
        return djinni::binaryFromBytes(env, out.data(), out.size()).release();
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_libsamplerate_JniResamplerManager_00024CppProxy_native_1destroy(
    JNIEnv* env, jclass, jlong nativeRef) {
    translate(env, __func__, [&] { JniResamplerManager::fromHandle(nativeRef)->destroy(); });
}

}  // extern "C"
