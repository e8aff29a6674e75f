#pragma once

#include <Marshal.hpp>

#include "rtaudio/AudioInputListener.hpp"

namespace djinni_generated {

struct JniAudioInputListener : djinni::JniInterface<lx_rtaudio::AudioInputListener, JniAudioInputListener> {
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/rtaudio/JniAudioInputListener";
    djinni::GlobalRef<jclass> clazz = djinni::jniFindClass(kJavaClass);
    jmethodID method_onInputAvailable = djinni::jniGetMethodID(clazz.get(), "onInputAvailable", "()V");

    // Called on the host's capture thread: no look-up, no native allocation. A Java exception
    // comes back as jni_exception, cleared on this thread.
    struct JavaProxy final : djinni::JavaProxyBase, lx_rtaudio::AudioInputListener {
        using JavaProxyBase::JavaProxyBase;
        void onInputAvailable() override {
            callVoidMethod(djinni::JniClass<JniAudioInputListener>::get().method_onInputAvailable);
        }
    };
};

}  // namespace djinni_generated
