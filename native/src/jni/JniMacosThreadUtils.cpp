/*
 * Exposes the static setQos call to Java, together with the handle release of its proxy class. The
 * Java enum becomes a C++ QosClass, and the outcome returns as one object.
 */
#include "JniMacosThreadUtils.hpp"

#include "JniQosClass.hpp"

using djinni::translate;
using djinni_generated::JniMacosThreadUtils;
using djinni_generated::JniQosClass;

extern "C" {

// Runs on the calling Java thread, whose scheduling is the one that changes.
JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_macos_JniMacosThreadUtils_setQos(JNIEnv* env, jclass,
                                                                                      jobject qosClass) {
    return translate(env, __func__, [&] {
        auto r = lx_macos::MacosThreadUtils::setQos(JniQosClass::toCpp(env, qosClass));
        // Success is marshalled as an 8-bit value and failure as a 32-bit one.
        return djinni::Outcome<djinni::I8, djinni::I32>::fromCpp(env, r).release();
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_macos_JniMacosThreadUtils_00024CppProxy_nativeDestroy(
    JNIEnv* env, jclass, jlong nativeRef) {
    JniMacosThreadUtils::destroyHandle(env, nativeRef);
}

}  // extern "C"
