// JNI support runtime: the layer every native method and every call into Java goes through.
//
// Contract shared by all helpers here: a Java exception never stays pending inside native
// code. Any JNI call that can run Java code or allocate is followed by jniExceptionCheck(),
// which turns a pending exception into a djinni::jni_exception; the native method's
// translate() handler makes it pending again (the very same Java object) on the way out.
#pragma once

#include <jni.h>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

namespace djinni {

// ---------------------------------------------------------------------------
// Loading and the thread environment
// ---------------------------------------------------------------------------

void jniInit(JavaVM* vm);
void jniShutdown();

// The calling thread's environment; attaches a native thread on first need and detaches it
// when the thread ends. Never returns null (aborts the process instead).
JNIEnv* jniGetThreadEnv();

// Like jniGetThreadEnv, but null instead of aborting when the VM has been forgotten or refuses
// to attach the thread (it does once it is shutting down). For listener calls and releases on
// host threads, which then skip their work: a device event at exit must not dump core.
// `error`, if given, receives the VM's answer (JNI_OK, or why it refused).
JNIEnv* jniTryGetThreadEnv(jint* error = nullptr) noexcept;

// Runs `action` when the calling thread ends, before the runtime's own detach of that thread;
// the action added last runs first. Allocates (may throw std::bad_alloc).
void jniAtThreadExit(std::function<void()> action);

// The calling thread's environment if the VM is known and the thread attached, else null.
// Used by releases that must be skipped rather than attach a thread.
JNIEnv* jniGetAttachedEnv() noexcept;

// True on a thread that this runtime attached (and will detach when the thread ends).
bool jniThreadAttachedByRuntime() noexcept;

// False before load and after unload.
bool jniVmKnown() noexcept;

// Appends a (class, natives) record that jniInit registers; call from static initialisers only.
void jniRegisterMethodRecords(const char* className, const JNINativeMethod* methods, int count);

// ---------------------------------------------------------------------------
// References
// ---------------------------------------------------------------------------

struct GlobalRefDeleter {
    void operator()(jobject globalRef) const noexcept;  // skipped when the thread is not attached
};

template <class PointerType>
class GlobalRef : public std::unique_ptr<std::remove_pointer_t<PointerType>, GlobalRefDeleter> {
    using Base = std::unique_ptr<std::remove_pointer_t<PointerType>, GlobalRefDeleter>;

public:
    GlobalRef() = default;
    GlobalRef(JNIEnv* env, PointerType localRef)
        : Base(localRef ? static_cast<PointerType>(env->NewGlobalRef(localRef)) : nullptr) {}
};

struct LocalRefDeleter {
    void operator()(jobject localRef) const noexcept;
};

template <class PointerType>
class LocalRef : public std::unique_ptr<std::remove_pointer_t<PointerType>, LocalRefDeleter> {
    using Base = std::unique_ptr<std::remove_pointer_t<PointerType>, LocalRefDeleter>;

public:
    LocalRef() = default;
    explicit LocalRef(PointerType localRef) : Base(localRef) {}
    LocalRef(JNIEnv*, PointerType localRef) : Base(localRef) {}
};

// ---------------------------------------------------------------------------
// Exceptions
// ---------------------------------------------------------------------------

// Carries a Java throwable across native code. Copies share one global reference, so the
// exception can be rethrown on another thread than the one that built it.
class jni_exception : public std::exception {
public:
    jni_exception(JNIEnv* env, jthrowable localRef);
    jthrowable java_exception() const noexcept { return static_cast<jthrowable>(_ref.get()); }
    void set_as_pending(JNIEnv* env) const noexcept;
    const char* what() const noexcept override { return "djinni::jni_exception"; }

private:
    std::shared_ptr<_jobject> _ref;
};

// Inside a catch handler: makes the exception being handled the pending Java exception: the
// carried throwable for a jni_exception, a RuntimeException with what() for another
// std::exception, and a RuntimeException with kUnknownNativeExceptionMessage for anything else.
// ctx is the native method's JNI symbol name; Java never sees it.
void jniSetPendingFromCurrent(JNIEnv* env, const char* ctx) noexcept;
inline constexpr const char* kUnknownNativeExceptionMessage = "native code threw an exception of unknown type";

// If a Java exception is pending: takes it, clears it and throws it as jni_exception.
void jniExceptionCheck(JNIEnv* env);

[[noreturn]] void jniThrowCppFromJavaException(JNIEnv* env, jthrowable java_exception);

// Throws java.lang.Error "djinni (<file>:<line>): <check>" across native code as jni_exception.
[[noreturn]] void jniThrowAssertionError(JNIEnv* env, const char* file, int line, const char* check);

#define DJINNI_ASSERT_MSG(check, env, message)                                        \
    do {                                                                              \
        ::djinni::jniExceptionCheck(env);                                             \
        const bool check__res = bool(check);                                          \
        ::djinni::jniExceptionCheck(env);                                             \
        if (!check__res) ::djinni::jniThrowAssertionError(env, __FILE__, __LINE__, message); \
    } while (false)
#define DJINNI_ASSERT(check, env) DJINNI_ASSERT_MSG(check, env, #check)

// Runs one native method body: any exception becomes the pending Java exception and the method
// returns the zero value of its Java type. Use with __func__ as ctx. Catching everything, not only
// std::exception, keeps a stray throw of another kind from ending the application's process.
template <class F>
auto translate(JNIEnv* env, const char* ctx, F&& body) noexcept -> decltype(body()) {
    using R = decltype(body());
    try {
        if constexpr (std::is_void_v<R>) {
            body();
            return;
        } else {
            return body();
        }
    } catch (...) {
        jniSetPendingFromCurrent(env, ctx);
        if constexpr (!std::is_void_v<R>) return R{};
    }
}

// ---------------------------------------------------------------------------
// Class and member look-up
// ---------------------------------------------------------------------------

GlobalRef<jclass> jniFindClass(const char* name);
jmethodID jniGetMethodID(jclass clazz, const char* name, const char* sig);
jmethodID jniGetStaticMethodID(jclass clazz, const char* name, const char* sig);
jfieldID jniGetFieldID(jclass clazz, const char* name, const char* sig);

// Class information, built once per process on first use. A failed build (missing class or
// member) propagates to that caller, caches nothing, and the next use tries again.
template <class C>
class JniClass {
public:
    static const C& get() {
        if (C* p = s_instance.load(std::memory_order_acquire)) return *p;
        std::lock_guard<std::mutex> lock(s_mutex);
        if (C* p = s_instance.load(std::memory_order_relaxed)) return *p;
        C* built = new C();  // may throw: nothing is stored then
        s_instance.store(built, std::memory_order_release);
        return *built;
    }

private:
    static inline std::atomic<C*> s_instance{nullptr};
    static inline std::mutex s_mutex;
};

// A JNI local frame for the scope's lifetime.
class JniLocalScope {
public:
    JniLocalScope(JNIEnv* env, jint capacity, bool throwOnError = true);
    ~JniLocalScope();
    JniLocalScope(const JniLocalScope&) = delete;
    JniLocalScope& operator=(const JniLocalScope&) = delete;
    bool checkSuccess() const noexcept { return _success; }

private:
    JNIEnv* _env;
    bool _success;
};

}  // namespace djinni
