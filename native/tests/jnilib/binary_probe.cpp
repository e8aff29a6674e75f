// Test-only: the byte-array conversion when the native copy cannot be allocated. This library's
// own operator new (local to it, like every symbol but the JNI entry points, see exports.map)
// refuses, on request, every allocation from a given size on; the shipped library is untouched.
#include <Marshal.hpp>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {
thread_local size_t t_refuseFrom = SIZE_MAX;
}

void* operator new(size_t size) {
    if (size >= t_refuseFrom) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

extern "C" {

// Converts `array` with allocations of refuseFrom bytes or more failing; returns the length of
// the native copy (the failure reaches Java as the pending exception).
JNIEXPORT jint JNICALL Java_com_kovadne_lumisonde_bridge_BinaryProbe_toCppRefusingFrom(JNIEnv* env, jclass,
                                                                                       jbyteArray array,
                                                                                       jint refuseFrom) {
    t_refuseFrom = static_cast<size_t>(refuseFrom);
    const jint n = djinni::translate(env, __func__, [&] {
        const auto copy = djinni::Binary::toCpp(env, array);
        return static_cast<jint>(copy.size());
    });
    t_refuseFrom = SIZE_MAX;
    return n;
}

}  // extern "C"

extern "C" {

// The bytes of `array` as the thread's argument buffer holds them, after `during.run()` (which
// may convert other arrays on this thread) has returned.
JNIEXPORT jbyteArray JNICALL Java_com_kovadne_lumisonde_bridge_BinaryProbe_argumentAround(JNIEnv* env, jclass,
                                                                                          jbyteArray array,
                                                                                          jobject during) {
    return djinni::translate(env, __func__, [&] {
        const djinni::BinaryArg bytes(env, array);
        if (during) {
            jclass runnable = env->GetObjectClass(during);
            jmethodID run = env->GetMethodID(runnable, "run", "()V");
            env->DeleteLocalRef(runnable);
            env->CallVoidMethod(during, run);
            djinni::jniExceptionCheck(env);
        }
        return djinni::Binary::fromCpp(env, bytes.get()).release();
    });
}

}  // extern "C"
