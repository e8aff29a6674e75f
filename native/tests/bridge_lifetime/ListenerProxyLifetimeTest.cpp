// Listener proxies of the bridge over a fake virtual machine: a JNI function table of our own,
// so that a test can decide what the VM answers (a thread it refuses to attach, as at shutdown)
// and when (a proxy released by another thread in the middle of a cache look-up).
#include <Marshal.hpp>

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

namespace {

using namespace std::chrono_literals;

// --- the fake VM -------------------------------------------------------------------------

_jclass g_class;                        // every class the bridge looks up
_jobject g_javaA, g_javaB, g_otherObject;  // two listener objects, and whatever else is asked for
std::atomic<bool> g_refuseThreads{false};  // the VM is shutting down: no thread is attached
std::atomic<int> g_listenerCalls{0};
// Runs inside IsSameObject, that is inside the proxy cache's look-up.
std::atomic<void (*)(jobject, jobject)> g_onCompare{nullptr};

JNINativeInterface_ makeFunctions() {
    JNINativeInterface_ f{};
    f.FindClass = [](JNIEnv*, const char*) -> jclass { return &g_class; };
    f.GetObjectClass = [](JNIEnv*, jobject) -> jclass { return &g_class; };
    f.GetMethodID = [](JNIEnv*, jclass, const char*, const char*) { return reinterpret_cast<jmethodID>(1); };
    f.GetStaticMethodID = [](JNIEnv*, jclass, const char*, const char*) { return reinterpret_cast<jmethodID>(2); };
    f.GetFieldID = [](JNIEnv*, jclass, const char*, const char*) { return reinterpret_cast<jfieldID>(3); };
    // The C++ JNIEnv methods forward to the va_list forms.
    f.CallObjectMethodV = [](JNIEnv*, jobject, jmethodID, va_list) -> jobject { return &g_otherObject; };
    // Every object has the same identity hash: look-ups must tell them apart by identity.
    f.CallStaticIntMethodV = [](JNIEnv*, jclass, jmethodID, va_list) -> jint { return 7; };
    f.CallVoidMethodV = [](JNIEnv*, jobject, jmethodID, va_list) { ++g_listenerCalls; };
    f.IsSameObject = [](JNIEnv*, jobject a, jobject b) -> jboolean {
        if (auto hook = g_onCompare.load()) hook(a, b);
        return a == b;
    };
    f.NewGlobalRef = [](JNIEnv*, jobject o) { return o; };
    f.DeleteGlobalRef = [](JNIEnv*, jobject) {};
    f.DeleteLocalRef = [](JNIEnv*, jobject) {};
    f.NewLocalRef = [](JNIEnv*, jobject o) { return o; };
    f.PushLocalFrame = [](JNIEnv*, jint) -> jint { return 0; };
    f.PopLocalFrame = [](JNIEnv*, jobject) -> jobject { return nullptr; };
    f.ExceptionCheck = [](JNIEnv*) -> jboolean { return JNI_FALSE; };
    f.ExceptionOccurred = [](JNIEnv*) -> jthrowable { return nullptr; };
    f.ExceptionClear = [](JNIEnv*) {};
    f.RegisterNatives = [](JNIEnv*, jclass, const JNINativeMethod*, jint) -> jint { return 0; };
    return f;
}
const JNINativeInterface_ g_functions = makeFunctions();
JNIEnv g_env{&g_functions};

JNIInvokeInterface_ makeInvokeFunctions() {
    JNIInvokeInterface_ f{};
    f.GetEnv = [](JavaVM*, void** env, jint) -> jint {
        if (g_refuseThreads) {
            *env = nullptr;
            return JNI_EDETACHED;
        }
        *env = &g_env;
        return JNI_OK;
    };
    f.AttachCurrentThreadAsDaemon = [](JavaVM*, void** env, void*) -> jint {
        *env = nullptr;
        return JNI_ERR;
    };
    f.AttachCurrentThread = f.AttachCurrentThreadAsDaemon;
    f.DetachCurrentThread = [](JavaVM*) -> jint { return JNI_OK; };
    return f;
}
const JNIInvokeInterface_ g_invokeFunctions = makeInvokeFunctions();
JavaVM g_vm{&g_invokeFunctions};

// --- a listener implemented in "Java" --------------------------------------------------------

struct Listener {
    virtual ~Listener() = default;
    virtual void onEvent() = 0;
};

struct JniListener : djinni::JniInterface<Listener, JniListener> {
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/bridge/ProbeListener";
    djinni::GlobalRef<jclass> clazz = djinni::jniFindClass(kJavaClass);
    jmethodID method_onEvent = djinni::jniGetMethodID(clazz.get(), "onEvent", "()V");
    struct JavaProxy final : djinni::JavaProxyBase, Listener {
        using JavaProxyBase::JavaProxyBase;
        void onEvent() override { callVoidMethod(djinni::JniClass<JniListener>::get().method_onEvent); }
    };
};

// Each scenario runs in a child process of its own, which a hang ends after a few seconds.
// They return the child's exit status.
void startChild() {
    alarm(5);
    djinni::jniInit(&g_vm);
}

int callAndReleaseOnAHostThreadAfter(void (*vmGoes)()) {
    startChild();
    std::shared_ptr<Listener> listener = JniListener::toCpp(&g_env, &g_javaA);
    listener->onEvent();
    vmGoes();
    std::thread host([&] {
        listener->onEvent();
        listener.reset();  // the last owner: its release runs here
    });
    host.join();
    return g_listenerCalls == 1 ? 0 : 3;
}

std::shared_ptr<Listener> g_a;
std::atomic<bool> g_release{false}, g_released{false};

int releaseDuringALookUp() {
    startChild();
    g_a = JniListener::toCpp(&g_env, &g_javaA);
    std::thread owner([] {
        while (!g_release) std::this_thread::yield();
        g_a.reset();  // the last owner but for whatever the look-up holds
        g_released = true;
    });
    g_onCompare = [](jobject cached, jobject) {
        if (cached != &g_javaA || g_release.exchange(true)) return;
        // Give the owner time to drop its proxy while the look-up compares.
        const auto deadline = std::chrono::steady_clock::now() + 300ms;
        while (!g_released && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    };
    std::shared_ptr<Listener> b = JniListener::toCpp(&g_env, &g_javaB);
    owner.join();
    g_onCompare = nullptr;
    // The cache still works, and tells the two objects apart.
    const bool same = JniListener::toCpp(&g_env, &g_javaB) == b;
    const bool distinct = JniListener::toCpp(&g_env, &g_javaA) != b;
    return same && distinct ? 0 : 3;
}

}  // namespace

// The fault: a listener call or a listener's release on a host thread aborted the process
// when the VM was gone or refused to attach the thread (a device event during shutdown).
TEST(ListenerProxyLifetime, HostThreadEventsAfterTheVmWentAreSkipped) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(callAndReleaseOnAHostThreadAfter([] { g_refuseThreads = true; })),
                ::testing::ExitedWithCode(0), "")
        << "the VM shuts down and refuses threads";
    EXPECT_EXIT(std::_Exit(callAndReleaseOnAHostThreadAfter([] { djinni::jniShutdown(); })),
                ::testing::ExitedWithCode(0), "")
        << "the library was unloaded";
}

// The fault: a look-up for one Java object held an owner of another object's proxy while it
// compared them; when the other owner was dropped meanwhile, the look-up's owner was the last
// one, and the proxy's destructor ran under the cache's own lock and deadlocked on it.
TEST(ListenerProxyLifetime, AProxyReleasedDuringALookUpIsNotDestroyedUnderTheCacheLock) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(releaseDuringALookUp()), ::testing::ExitedWithCode(0), "");
}
