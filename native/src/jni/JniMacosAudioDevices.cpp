/*
 * Binds the Java class for macOS audio devices to its C++ counterpart. The listener is handed over
 * once, in create(); the two listen calls carry just the handle and ask for list changes and
 * format changes separately. Events then travel the other way, through the listener's JavaProxy.
 */
#include "JniMacosAudioDevices.hpp"

#include "JniAudioDeviceChangeListener.hpp"

using djinni::translate;
using djinni_generated::JniAudioDeviceChangeListener;
using djinni_generated::JniMacosAudioDevices;

extern "C" {

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_macos_JniMacosAudioDevices_create(JNIEnv* env, jclass,
                                                                                      jobject listener) {
    return translate(env, __func__, [&] {
        // toCpp turns the Java listener into the C++ interface, so the device object needs no JNI
        // code of its own.
        auto devices = lx_macos::MacosAudioDevices::create(JniAudioDeviceChangeListener::toCpp(env, listener));
        return JniMacosAudioDevices::fromCpp(env, devices).release();
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_macos_JniMacosAudioDevices_00024CppProxy_nativeDestroy(
    JNIEnv* env, jclass, jlong nativeRef) {
    JniMacosAudioDevices::destroyHandle(env, nativeRef);
}

JNIEXPORT void JNICALL
Java_com_kovadne_lumisonde_macos_JniMacosAudioDevices_00024CppProxy_native_1listenToAudioDeviceListChanges(
    JNIEnv* env, jclass, jlong nativeRef) {
    translate(env, __func__, [&] { JniMacosAudioDevices::fromHandle(nativeRef)->listenToAudioDeviceListChanges(); });
}

JNIEXPORT void JNICALL
Java_com_kovadne_lumisonde_macos_JniMacosAudioDevices_00024CppProxy_native_1listenToAudioDeviceFormatChanges(
    JNIEnv* env, jclass, jlong nativeRef) {
    // Independent of the list call above as far as this binding goes: neither one calls the other.
    translate(env, __func__, [&] { JniMacosAudioDevices::fromHandle(nativeRef)->listenToAudioDeviceFormatChanges(); });
}

}  // extern "C"
