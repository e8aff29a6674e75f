/*
 * Lets C++ code call a Java audio device listener: JavaProxy implements the C++ listener interface
 * and forwards its two callbacks to the Java methods of the same names. The outer struct holds the
 * class and method IDs, so a callback uses stored IDs and does no look-up by name.
 */
#pragma once

#include <Marshal.hpp>

#include "macos/MacosAudioDevices.hpp"

namespace djinni_generated {

struct JniAudioDeviceChangeListener : djinni::JniInterface<lx_macos::AudioDeviceChangeListener, JniAudioDeviceChangeListener> {
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/macos/JniAudioDeviceChangeListener";
    // Must stay above the method IDs: members are initialised in declaration order, and both
    // look-ups use clazz.
    djinni::GlobalRef<jclass> clazz = djinni::jniFindClass(kJavaClass);
    jmethodID method_onListChanged = djinni::jniGetMethodID(clazz.get(), "onListChanged", "()V");
    jmethodID method_onFormatsChanged = djinni::jniGetMethodID(clazz.get(), "onFormatsChanged", "()V");

    // Called on the host's notification thread; a Java exception comes back as jni_exception.
    struct JavaProxy final : djinni::JavaProxyBase, lx_macos::AudioDeviceChangeListener {
        using JavaProxyBase::JavaProxyBase;
        void onListChanged() override {
            callVoidMethod(djinni::JniClass<JniAudioDeviceChangeListener>::get().method_onListChanged);
        }
        void onFormatsChanged() override {
            callVoidMethod(djinni::JniClass<JniAudioDeviceChangeListener>::get().method_onFormatsChanged);
        }
    };
};

}  // namespace djinni_generated
