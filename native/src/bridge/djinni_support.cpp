/*
 * Connects native threads to the Java VM, looks up classes and members, and carries failures
 * between Java and C++. Loading the library enters through JNI_OnLoad: jniInit stores the VM
 * pointer, captures the class loader that jniFindClass falls back on, then registers the native
 * methods recorded during static initialisation. After that, helpers get their environment from
 * the stored pointer, and a thread attached on demand is marked in a thread-local object that
 * detaches it at thread end. Failed look-ups and pending Java exceptions leave as jni_exception,
 * which jniSetPendingFromCurrent turns back into a pending Java exception.
 */
#include "djinni_support.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

namespace djinni {
namespace {

std::atomic<JavaVM*> g_cachedJVM{nullptr};
jobject g_classLoader = nullptr;  // global ref; set once at load
// Usable on any thread without a reference of its own: a method ID stays valid while its class is
// loaded, and java.lang.ClassLoader is not unloaded.
jmethodID g_loadClassMethod = nullptr;

// Holds pointers only, so the name and the method table must still exist when jniInit reads them;
// string literals and static arrays do.
struct MethodRecord {
    const char* className;
    const JNINativeMethod* methods;
    int count;
};

std::vector<MethodRecord>& methodRecords() {
    static std::vector<MethodRecord> records;  // function-local: safe from static init order
    return records;
}

// As the thread ends: the exit actions, last added first, then the detach if this runtime
// attached the thread (a thread the VM or the application attached stays theirs to detach).
struct DetachOnExit {
    // Set only where jniTryGetThreadEnv itself attaches the thread, and not reset before the
    // thread ends.
    bool attached = false;
    std::vector<std::function<void()>> actions;
    ~DetachOnExit() {
        // The action is taken off the list before it runs, so one that adds another is handled
        // too: with A and B queued, B runs first, and a C added by B runs before A. They run
        // before the detach, so they can still use JNI on an attached thread.
        while (!actions.empty()) {
            auto action = std::move(actions.back());
            actions.pop_back();
            action();
        }
        if (!attached) return;
        // After jniShutdown the pointer is null and the detach is skipped.
        if (JavaVM* vm = g_cachedJVM.load()) {
            const jint result = vm->DetachCurrentThread();
            if (result != JNI_OK) std::fprintf(stderr, "DetachCurrentThread failed: %d\n", static_cast<int>(result));
        }
    }
};
thread_local DetachOnExit t_detachOnExit;

const char* baseName(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

// After a look-up: the VM's "not found" exception (of class notFoundClass) means the class or
// member is missing, which callers see as the bridge's check failure with its check text;
// any other pending exception travels as it is.
void takeLookupFailure(JNIEnv* env, const char* notFoundClass) {
    if (!env->ExceptionCheck()) return;
    jthrowable e = env->ExceptionOccurred();
    // Cleared before FindClass, because most JNI functions may not be called while an exception is
    // pending.
    env->ExceptionClear();
    jclass notFound = env->FindClass(notFoundClass);
    const bool missing = notFound && env->IsInstanceOf(e, notFound);
    if (notFound) env->DeleteLocalRef(notFound);
    // The FindClass above may have raised an exception of its own. It is dropped in favour of e,
    // which then travels on because missing is false.
    env->ExceptionClear();
    if (missing) {
        env->DeleteLocalRef(e);
        return;
    }
    jniThrowCppFromJavaException(env, e);
}

}  // namespace

// ---------------------------------------------------------------------------

void jniInit(JavaVM* vm) {
    // Must come first: jniGetThreadEnv reads this pointer and aborts the process while it is null.
    g_cachedJVM.store(vm);
    JNIEnv* env = jniGetThreadEnv();
    try {
        jclass nom = env->FindClass("com/snapchat/djinni/NativeObjectManager");
        jniExceptionCheck(env);
        DJINNI_ASSERT_MSG(nom, env, "FindClass returned null");
        // The class of a jclass is java.lang.Class, which is where getClassLoader is declared.
        jclass classOfClass = env->GetObjectClass(nom);
        jmethodID getClassLoader = jniGetMethodID(classOfClass, "getClassLoader", "()Ljava/lang/ClassLoader;");
        jobject loader = env->CallObjectMethod(nom, getClassLoader);
        jniExceptionCheck(env);
        // A local reference would die when this native call returns, but later look-ups on other
        // threads need the loader. A null loader stands for the bootstrap loader; jniFindClass
        // then skips its fallback.
        g_classLoader = loader ? env->NewGlobalRef(loader) : nullptr;
        env->DeleteLocalRef(loader);
        env->DeleteLocalRef(classOfClass);
        env->DeleteLocalRef(nom);

        jclass loaderClass = env->FindClass("java/lang/ClassLoader");
        jniExceptionCheck(env);
        g_loadClassMethod = jniGetMethodID(loaderClass, "loadClass", "(Ljava/lang/String;)Ljava/lang/Class;");
        env->DeleteLocalRef(loaderClass);
    } catch (const jni_exception& e) {
        // Without the loader the runtime cannot work: fail the load with the Java error.
        e.set_as_pending(env);
        return;
    }

    // Runs after the loader is stored, because jniFindClass may need it to find these classes.
    for (const MethodRecord& record : methodRecords()) {
        GlobalRef<jclass> clazz;
        try {
            clazz = jniFindClass(record.className);
        } catch (const std::exception&) {
            continue;  // a runtime class left out of the class path: nothing to register
        }
        if (env->RegisterNatives(clazz.get(), record.methods, record.count) != 0) {
            return;  // the VM's exception stays pending for whoever loaded the library
        }
    }
}

void jniShutdown() { g_cachedJVM.store(nullptr); }

JNIEnv* jniTryGetThreadEnv(jint* error) noexcept {
    JavaVM* vm = g_cachedJVM.load();
    // The answer reported when no VM is known; otherwise it is overwritten below with the VM's own
    // result.
    if (error) *error = JNI_ERR;
    if (!vm) return nullptr;
    JNIEnv* env = nullptr;
    // Only JNI_EDETACHED leads to an attach. Another error, such as an unsupported version, is
    // passed back with a null result.
    jint res = vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6);
    if (res == JNI_EDETACHED) {
        // As a daemon: the VM's shutdown waits for every non-daemon thread, and a host thread
        // (a sound server's notification loop, say) may never end, so an application whose
        // main method returns would never exit once such a thread had called into Java.
        res = vm->AttachCurrentThreadAsDaemon(reinterpret_cast<void**>(&env), nullptr);
        if (res == JNI_OK && env) t_detachOnExit.attached = true;
    }
    if (error) *error = res;
    return res == JNI_OK ? env : nullptr;
}

// The order of attaching and adding does not matter: an action added before the thread was
// attached still runs before the detach.
void jniAtThreadExit(std::function<void()> action) { t_detachOnExit.actions.push_back(std::move(action)); }

JNIEnv* jniGetThreadEnv() {
    JNIEnv* env = jniTryGetThreadEnv();
    if (!env) std::abort();
    return env;
}

JNIEnv* jniGetAttachedEnv() noexcept {
    JavaVM* vm = g_cachedJVM.load();
    if (!vm) return nullptr;
    JNIEnv* env = nullptr;
    if (vm->GetEnv(reinterpret_cast<void**>(&env), JNI_VERSION_1_6) != JNI_OK) return nullptr;
    return env;
}

bool jniThreadAttachedByRuntime() noexcept { return t_detachOnExit.attached; }

bool jniVmKnown() noexcept { return g_cachedJVM.load() != nullptr; }

// Records must be in place before jniInit walks the list; one added later is not registered by it.
void jniRegisterMethodRecords(const char* className, const JNINativeMethod* methods, int count) {
    methodRecords().push_back({className, methods, count});
}

// ---------------------------------------------------------------------------

void GlobalRefDeleter::operator()(jobject globalRef) const noexcept {
    if (!globalRef) return;
    if (JNIEnv* env = jniGetAttachedEnv()) env->DeleteGlobalRef(globalRef);
}

void LocalRefDeleter::operator()(jobject localRef) const noexcept {
    if (!localRef) return;
    // A local reference is valid only on the thread that created it, so its owner must be
    // destroyed on that same thread.
    if (JNIEnv* env = jniGetAttachedEnv()) env->DeleteLocalRef(localRef);
}

jni_exception::jni_exception(JNIEnv* env, jthrowable localRef)
    : _ref(localRef ? env->NewGlobalRef(localRef) : nullptr, GlobalRefDeleter{}) {
    // The constructor consumes the local reference: callers must not use it after the throw. The
    // global reference above is made first, so the throwable stays reachable throughout.
    if (localRef) env->DeleteLocalRef(localRef);
}

void jni_exception::set_as_pending(JNIEnv* env) const noexcept {
    // With no throwable held, nothing becomes pending.
    if (_ref) env->Throw(java_exception());
}

namespace {

void throwRuntimeException(JNIEnv* env, const char* message) noexcept {
    if (env->ExceptionCheck()) return;  // a Java exception already explains the failure
    // If this look-up fails, the exception it raised stays pending in place of the
    // RuntimeException.
    jclass runtimeException = env->FindClass("java/lang/RuntimeException");
    if (runtimeException) {
        env->ThrowNew(runtimeException, message);
        env->DeleteLocalRef(runtimeException);
    }
}

}  // namespace

void jniSetPendingFromCurrent(JNIEnv* env, const char* /*ctx*/) noexcept {
    try {
        // Rethrows the exception being handled so the clauses below can sort it by type. Outside a
        // catch handler this would end the process. jni_exception has to be caught before
        // std::exception, its base, or the original Java object would be lost.
        throw;
    } catch (const jni_exception& e) {
        e.set_as_pending(env);
    } catch (const std::exception& e) {
        throwRuntimeException(env, e.what());
    } catch (...) {
        // Nothing to read from it; the fixed text still tells Java the call failed.
        throwRuntimeException(env, kUnknownNativeExceptionMessage);
    }
}

void jniExceptionCheck(JNIEnv* env) {
    if (!env->ExceptionCheck()) return;
    jthrowable e = env->ExceptionOccurred();
    // Cleared before the throw, since building the jni_exception calls NewGlobalRef, which is not
    // allowed with an exception pending.
    env->ExceptionClear();
    jniThrowCppFromJavaException(env, e);
}

void jniThrowCppFromJavaException(JNIEnv* env, jthrowable java_exception) {
    throw jni_exception(env, java_exception);
}

void jniThrowAssertionError(JNIEnv* env, const char* file, int line, const char* check) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "djinni (%s:%d): %s", baseName(file), line, check);
    jclass errorClass = env->FindClass("java/lang/Error");
    if (!errorClass) {
        jthrowable e = env->ExceptionOccurred();
        env->ExceptionClear();
        jniThrowCppFromJavaException(env, e);
    }
    // ThrowNew is used here just to build the throwable: it is taken and cleared at once, then
    // thrown as a C++ exception.
    env->ThrowNew(errorClass, buf);
    jthrowable e = env->ExceptionOccurred();
    env->ExceptionClear();
    env->DeleteLocalRef(errorClass);
    jniThrowCppFromJavaException(env, e);
}

// ---------------------------------------------------------------------------

GlobalRef<jclass> jniFindClass(const char* name) {
    JNIEnv* env = jniGetThreadEnv();
    // On a natively attached thread with no Java caller, FindClass searches the system loader,
    // which may not see the application's classes. Hence the second try through the stored loader;
    // the first try's exception is discarded whatever its kind.
    jclass local = env->FindClass(name);
    if (!local) {
        env->ExceptionClear();
        if (g_classLoader && g_loadClassMethod) {
            // The application loader expects binary names with dots.
            std::string dotted(name);
            for (char& c : dotted)
                if (c == '/') c = '.';
            jstring jname = env->NewStringUTF(dotted.c_str());
            jniExceptionCheck(env);
            local = static_cast<jclass>(env->CallObjectMethod(g_classLoader, g_loadClassMethod, jname));
            // Deleting a local reference is allowed with an exception pending, and it must happen
            // here because the next call may throw.
            env->DeleteLocalRef(jname);
            takeLookupFailure(env, "java/lang/ClassNotFoundException");
        }
    }
    GlobalRef<jclass> global(env, local);
    if (local) env->DeleteLocalRef(local);
    // Reached for a missing class, and also if the loader returned null without an exception.
    if (!global) jniThrowAssertionError(env, __FILE__, __LINE__, "FindClass returned null");
    return global;
}

jmethodID jniGetMethodID(jclass clazz, const char* name, const char* sig) {
    JNIEnv* env = jniGetThreadEnv();
    jmethodID id = env->GetMethodID(clazz, name, sig);
    // Clears a NoSuchMethodError, leaving the null id to raise the check failure below. Other
    // errors, such as one from the class's static initialiser, which this look-up can run, are
    // thrown from here unchanged.
    takeLookupFailure(env, "java/lang/NoSuchMethodError");
    if (!id) jniThrowAssertionError(env, __FILE__, __LINE__, "GetMethodID returned null");
    return id;
}

jmethodID jniGetStaticMethodID(jclass clazz, const char* name, const char* sig) {
    JNIEnv* env = jniGetThreadEnv();
    jmethodID id = env->GetStaticMethodID(clazz, name, sig);
    // Static and instance methods need separate look-ups: GetMethodID does not find a static
    // method, nor this call an instance one.
    takeLookupFailure(env, "java/lang/NoSuchMethodError");
    if (!id) jniThrowAssertionError(env, __FILE__, __LINE__, "GetStaticMethodID returned null");
    return id;
}

jfieldID jniGetFieldID(jclass clazz, const char* name, const char* sig) {
    JNIEnv* env = jniGetThreadEnv();
    jfieldID id = env->GetFieldID(clazz, name, sig);
    takeLookupFailure(env, "java/lang/NoSuchFieldError");
    if (!id) jniThrowAssertionError(env, __FILE__, __LINE__, "GetFieldID returned null");
    return id;
}

JniLocalScope::JniLocalScope(JNIEnv* env, jint capacity, bool throwOnError)
    : _env(env), _success(env->PushLocalFrame(capacity) == 0) {
    // With throwOnError false, the caller must test checkSuccess() and deal with the pending
    // exception itself. If this constructor throws, the destructor does not run, so no frame is
    // popped.
    if (!_success && throwOnError) {
        jniExceptionCheck(env);
        jniThrowAssertionError(env, __FILE__, __LINE__, "_success");
    }
}

JniLocalScope::~JniLocalScope() {
    // Frees the local references created inside the scope, so one needed afterwards must be made
    // global first. Popping without a successful push would release the caller's frame instead.
    if (_success) _env->PopLocalFrame(nullptr);
}

}  // namespace djinni

// ---------------------------------------------------------------------------
// Natives of the runtime's own Java classes, and the load entry points.
// ---------------------------------------------------------------------------

namespace {

using CompletionFunction = void (*)(JNIEnv*, jlong, jobject, jthrowable);

void JNICALL nativeHandleResult(JNIEnv* env, jclass, jlong nativeFunc, jlong nativePromise, jobject result,
                                jthrowable error) {
    // Java holds the function's address as a long and hands it back here with the promise value,
    // which is passed on untouched. A zero address means nothing is called.
    auto fn = reinterpret_cast<CompletionFunction>(nativeFunc);
    if (fn) fn(env, nativePromise, result, error);
}

}  // namespace

namespace djinni {
void dataRefHelperDestroy(JNIEnv*, jclass, jlong storage);  // DataRef.cpp
}

namespace {

// The signature must match the C++ parameters after env and the class: J and J are the two jlongs,
// then the result and the throwable. The casts are there because the JNI struct declares its
// strings as non-const char*.
JNINativeMethod kFutureNatives[] = {
    {const_cast<char*>("nativeHandleResult"), const_cast<char*>("(JJLjava/lang/Object;Ljava/lang/Throwable;)V"),
     reinterpret_cast<void*>(&nativeHandleResult)},
};
JNINativeMethod kDataRefNatives[] = {
    {const_cast<char*>("nativeDestroy"), const_cast<char*>("(J)V"),
     reinterpret_cast<void*>(&djinni::dataRefHelperDestroy)},
};

// The constant exists to run this lambda during static initialisation, which finishes before the
// VM calls JNI_OnLoad. The last argument must equal the length of the table passed.
const bool kRuntimeNativesRecorded = [] {
    djinni::jniRegisterMethodRecords("com/snapchat/djinni/NativeFutureHandler", kFutureNatives, 1);
    djinni::jniRegisterMethodRecords("com/snapchat/djinni/DataRefHelper", kDataRefNatives, 1);
    return true;
}();

}  // namespace

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
    djinni::jniInit(vm);
    // Returned even when jniInit left an exception pending; that exception is what reports the
    // failure to the Java caller.
    return JNI_VERSION_1_6;
}

// Once the VM is forgotten, reference releases are skipped, while jniGetThreadEnv aborts.
extern "C" JNIEXPORT void JNICALL JNI_OnUnload(JavaVM* /*vm*/, void* /*reserved*/) { djinni::jniShutdown(); }
