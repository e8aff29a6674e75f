/*
 * Fills JNI function tables with plain C++ functions, so that code handed these JNIEnv and JavaVM
 * pointers runs without a real virtual machine. Attachment, the pending exception and the local
 * frame depth belong to the calling thread; the counters and the result codes that the calls
 * return are shared by the whole process. An object handle is simply the address of a native
 * struct, which the buffer and listener calls cast back without a check, so the handle must be of
 * the kind the call expects. Table entries not set here stay null, and calling one crashes.
 */
#include "fake_jni.hpp"

#include <cstdarg>
#include <cstring>

namespace fakejni {
namespace {

// Kept per thread, as a real virtual machine does: an attach, a throw or a pushed frame on a
// capture thread does not show on the test's own thread.
thread_local bool t_attached = false;
thread_local bool t_pending = false;
thread_local int t_frames = 0;

// Only the addresses of these three are used, as non-null opaque handles; their values are never
// read.
int g_bufferClass;  // the one class the conversions look up: java.nio.Buffer
int g_method;       // every method id
int g_throwable;    // the one throwable

Counters g_counters;
JNINativeInterface_ g_envTable;
JNIInvokeInterface_ g_vmTable;
JNIEnv_ g_env;
JavaVM_ g_vm;

jint JNICALL getEnv(JavaVM*, void** penv, jint) {
    if (!t_attached) {
        *penv = nullptr;
        return JNI_EDETACHED;
    }
    *penv = &g_env;
    return JNI_OK;
}

// The attempt is counted before its result is known, so a refused attach counts too. On failure
// the thread stays detached and *penv is left as it was.
jint attach(void** penv, std::atomic<int>& count) {
    count.fetch_add(1);
    const jint result = g_counters.attachResult.load();
    if (result != JNI_OK) return result;
    t_attached = true;
    *penv = &g_env;
    return JNI_OK;
}

jint JNICALL attachCurrentThread(JavaVM*, void** penv, void*) { return attach(penv, g_counters.attaches); }
jint JNICALL attachCurrentThreadAsDaemon(JavaVM*, void** penv, void*) {
    return attach(penv, g_counters.daemonAttaches);
}

// The thread is marked detached even when the configured result is an error, so only the return
// value tells a caller of the failure.
jint JNICALL detachCurrentThread(JavaVM*) {
    g_counters.detaches.fetch_add(1);
    t_attached = false;
    return g_counters.detachResult.load();
}

jint JNICALL getJavaVM(JNIEnv*, JavaVM** out) {
    const jint result = g_counters.getJavaVMResult.load();
    *out = result == JNI_OK ? &g_vm : nullptr;
    return result;
}

jclass JNICALL findClass(JNIEnv*, const char* name) {
    return std::strcmp(name, "java/nio/Buffer") == 0 ? reinterpret_cast<jclass>(&g_bufferClass) : nullptr;
}

jboolean JNICALL exceptionCheck(JNIEnv*) { return t_pending ? JNI_TRUE : JNI_FALSE; }
jthrowable JNICALL exceptionOccurred(JNIEnv*) {
    return t_pending ? reinterpret_cast<jthrowable>(&g_throwable) : nullptr;
}
void JNICALL exceptionClear(JNIEnv*) { t_pending = false; }
jint JNICALL throwException(JNIEnv*, jthrowable) {
    t_pending = true;
    return 0;
}

// The handle comes back unchanged, so a global reference exists only as a count. Null is not
// counted on either side, which keeps creation and deletion balanced.
jobject JNICALL newGlobalRef(JNIEnv*, jobject o) {
    if (o) g_counters.liveGlobalRefs.fetch_add(1);
    return o;
}
void JNICALL deleteGlobalRef(JNIEnv*, jobject o) {
    if (o) g_counters.liveGlobalRefs.fetch_sub(1);
}
void JNICALL deleteLocalRef(JNIEnv*, jobject) {}
jobject JNICALL newLocalRef(JNIEnv*, jobject o) { return o; }

jmethodID JNICALL getMethodID(JNIEnv*, jclass, const char*, const char*) {
    return reinterpret_cast<jmethodID>(&g_method);
}

// jni.h's C++ wrappers call the va_list forms.
jboolean JNICALL callBooleanMethod(JNIEnv*, jobject o, jmethodID, va_list) {  // isReadOnly()
    return reinterpret_cast<FakeBuffer*>(o)->readOnly ? JNI_TRUE : JNI_FALSE;
}

void JNICALL callVoidMethod(JNIEnv*, jobject o, jmethodID, va_list) {
    auto* listener = reinterpret_cast<FakeJavaListener*>(o);
    if (listener->body) listener->body();
    if (listener->throws) t_pending = true;
}

jlong JNICALL getDirectBufferCapacity(JNIEnv*, jobject o) { return reinterpret_cast<FakeBuffer*>(o)->capacity; }
void* JNICALL getDirectBufferAddress(JNIEnv*, jobject o) { return reinterpret_cast<FakeBuffer*>(o)->bytes.data(); }

jint JNICALL pushLocalFrame(JNIEnv*, jint) {
    ++t_frames;
    return 0;
}
jobject JNICALL popLocalFrame(JNIEnv*, jobject) {
    --t_frames;
    return nullptr;
}

// Initialising this constant fills both tables during static initialisation, before any test body
// runs. A JNI call newly made by the code under test needs its entry here.
const bool g_built = [] {
    std::memset(&g_envTable, 0, sizeof g_envTable);
    g_envTable.GetJavaVM = getJavaVM;
    g_envTable.FindClass = findClass;
    g_envTable.ExceptionCheck = exceptionCheck;
    g_envTable.ExceptionOccurred = exceptionOccurred;
    g_envTable.ExceptionClear = exceptionClear;
    g_envTable.Throw = throwException;
    g_envTable.NewGlobalRef = newGlobalRef;
    g_envTable.DeleteGlobalRef = deleteGlobalRef;
    g_envTable.DeleteLocalRef = deleteLocalRef;
    g_envTable.NewLocalRef = newLocalRef;
    g_envTable.GetMethodID = getMethodID;
    g_envTable.CallBooleanMethodV = callBooleanMethod;
    g_envTable.CallVoidMethodV = callVoidMethod;
    g_envTable.GetDirectBufferCapacity = getDirectBufferCapacity;
    g_envTable.GetDirectBufferAddress = getDirectBufferAddress;
    g_envTable.PushLocalFrame = pushLocalFrame;
    g_envTable.PopLocalFrame = popLocalFrame;
    g_env.functions = &g_envTable;

    std::memset(&g_vmTable, 0, sizeof g_vmTable);
    g_vmTable.GetEnv = getEnv;
    g_vmTable.AttachCurrentThread = attachCurrentThread;
    g_vmTable.AttachCurrentThreadAsDaemon = attachCurrentThreadAsDaemon;
    g_vmTable.DetachCurrentThread = detachCurrentThread;
    g_vm.functions = &g_vmTable;
    return true;
}();

}  // namespace

Counters& counters() { return g_counters; }
JavaVM* vm() { return &g_vm; }
JNIEnv* env() { return &g_env; }
void attachThisThread() { t_attached = true; }
bool thisThreadAttached() { return t_attached; }
bool exceptionPending() { return t_pending; }
int localFrameDepth() { return t_frames; }

}  // namespace fakejni
