// Test-only JNI library: reaches the behaviours of the bridge runtime that no shipped native
// method shows (translation of native exceptions, attach and detach of native threads, proxy
// identity, missing classes and members). Loaded only by the Java tests; never shipped.
#include <Marshal.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

// --- a listener implemented in Java ------------------------------------------------------

struct ProbeListener {
    virtual ~ProbeListener() = default;
    virtual void onEvent() = 0;
};

std::atomic<int> g_javaProxiesCreated{0};

struct JniProbeListener : djinni::JniInterface<ProbeListener, JniProbeListener> {
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/bridge/ProbeListener";
    djinni::GlobalRef<jclass> clazz = djinni::jniFindClass(kJavaClass);
    jmethodID method_onEvent = djinni::jniGetMethodID(clazz.get(), "onEvent", "()V");

    struct JavaProxy final : djinni::JavaProxyBase, ProbeListener {
        JavaProxy(JNIEnv* env, jobject obj, jint hash) : JavaProxyBase(env, obj, hash) { ++g_javaProxiesCreated; }
        void onEvent() override { callVoidMethod(djinni::JniClass<JniProbeListener>::get().method_onEvent); }
    };
};

// A listener class that lacks the method the glue needs.
struct BrokenListener {
    virtual ~BrokenListener() = default;
};
struct JniBrokenListener : djinni::JniInterface<BrokenListener, JniBrokenListener> {
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/bridge/ProbeListener";
    djinni::GlobalRef<jclass> clazz = djinni::jniFindClass(kJavaClass);
    jmethodID method_missing = djinni::jniGetMethodID(clazz.get(), "onMissing", "()V");
    struct JavaProxy final : djinni::JavaProxyBase, BrokenListener {
        using JavaProxyBase::JavaProxyBase;
    };
};

std::shared_ptr<ProbeListener> g_heldListener;

// --- a natively implemented object --------------------------------------------------------

std::atomic<int> g_liveObjects{0};

struct ProbeObject {
    ProbeObject() { ++g_liveObjects; }
    ~ProbeObject() { --g_liveObjects; }
};

struct JniProbeObject : djinni::JniInterface<ProbeObject, JniProbeObject> {
    static constexpr const char* kProxyClass = "com/kovadne/lumisonde/bridge/JniProbeObject$CppProxy";
};

std::shared_ptr<ProbeObject> g_sharedObject;

// --- records whose Java side is missing or incomplete ----------------------------------------

struct Pair {
    int32_t a = 0;
    std::string b;
};
struct JniMissingClassRecord : djinni::JniRecord<Pair, JniMissingClassRecord> {
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/bridge/NoSuchRecord";
    static constexpr auto kFields =
        std::make_tuple(djinni::field<djinni::I32, &Pair::a>("a"), djinni::field<djinni::String, &Pair::b>("b"));
};
// The Java class has the constructor but no field "b".
struct JniIncompleteRecord : djinni::JniRecord<Pair, JniIncompleteRecord> {
    static constexpr const char* kJavaClass = "com/kovadne/lumisonde/bridge/IncompleteRecord";
    static constexpr auto kFields =
        std::make_tuple(djinni::field<djinni::I32, &Pair::a>("a"), djinni::field<djinni::String, &Pair::b>("b"));
};

}  // namespace

using djinni::translate;

extern "C" {

#define PROBE(ret, name) JNIEXPORT ret JNICALL Java_com_kovadne_lumisonde_bridge_BridgeProbe_##name

PROBE(jint, throwRuntimeError)(JNIEnv* env, jclass, jstring text) {
    return translate(env, __func__, [&]() -> jint { throw std::runtime_error(djinni::String::toCpp(env, text)); });
}

// Throws something that is not a std::exception: an int, a plain struct or a C string.
PROBE(jint, throwNonStandard)(JNIEnv* env, jclass, jint kind) {
    struct NotAnException {
        int code;
    };
    return translate(env, __func__, [&]() -> jint {
        if (kind == 0) throw 42;
        if (kind == 1) throw NotAnException{7};
        throw "a C string";
    });
}

// Calls listener.onEvent() on the calling thread; a Java exception it throws must reach our
// Java caller as the same object.
PROBE(jboolean, callListenerHere)(JNIEnv* env, jclass, jobject listener) {
    return translate(env, __func__, [&] {
        JniProbeListener::toCpp(env, listener)->onEvent();
        return JNI_TRUE;
    });
}

// Calls the listener `times` times from a new native thread and reports, per call, whether the
// runtime had attached that thread itself. Returns the Java exceptions' count seen natively.
PROBE(jint, callListenerOnNativeThread)(JNIEnv* env, jclass, jobject listener, jint times) {
    return translate(env, __func__, [&] {
        auto l = JniProbeListener::toCpp(env, listener);
        int caught = 0;
        std::thread([&] {
            for (jint i = 0; i < times; ++i) {
                try {
                    l->onEvent();
                } catch (const djinni::jni_exception&) {
                    ++caught;
                }
            }
            l.reset();  // released on this thread, still attached
        }).join();
        return caught;
    });
}

// A thread that another component attached: the runtime uses it and never detaches it.
// Returns 1 if the thread was still attached after the runtime's calls and not marked for a
// detach by the runtime.
PROBE(jint, callListenerOnForeignThread)(JNIEnv* env, jclass, jobject listener) {
    return translate(env, __func__, [&] {
        auto l = JniProbeListener::toCpp(env, listener);
        JavaVM* vm = nullptr;
        env->GetJavaVM(&vm);
        int result = 0;
        std::thread([&] {
            JNIEnv* own = nullptr;
            JavaVMAttachArgs args{JNI_VERSION_1_6, const_cast<char*>("foreign-component"), nullptr};
            if (vm->AttachCurrentThread(reinterpret_cast<void**>(&own), &args) != JNI_OK) return;
            l->onEvent();
            l->onEvent();
            l.reset();
            JNIEnv* now = nullptr;
            const bool stillAttached = vm->GetEnv(reinterpret_cast<void**>(&now), JNI_VERSION_1_6) == JNI_OK;
            result = stillAttached && !djinni::jniThreadAttachedByRuntime() ? 1 : 0;
            vm->DetachCurrentThread();
        }).join();
        return result;
    });
}

PROBE(jlong, holdListener)(JNIEnv* env, jclass, jobject listener) {
    return translate(env, __func__, [&] {
        g_heldListener = JniProbeListener::toCpp(env, listener);
        return static_cast<jlong>(reinterpret_cast<intptr_t>(g_heldListener.get()));
    });
}

PROBE(void, dropListener)(JNIEnv* env, jclass) {
    translate(env, __func__, [&] { g_heldListener.reset(); });
}

// Address of the listener's JavaProxy, converted twice in one call (both must agree).
PROBE(jlong, listenerProxyAddress)(JNIEnv* env, jclass, jobject listener) {
    return translate(env, __func__, [&]() -> jlong {
        auto first = JniProbeListener::toCpp(env, listener);
        auto second = JniProbeListener::toCpp(env, listener);
        if (first != second) throw std::logic_error("same listener gave two proxies");
        return static_cast<jlong>(reinterpret_cast<intptr_t>(first.get()));
    });
}

PROBE(jboolean, nullListenerIsEmpty)(JNIEnv* env, jclass) {
    return translate(env, __func__, [&] { return JniProbeListener::toCpp(env, nullptr) == nullptr; });
}

PROBE(jint, javaProxiesCreated)(JNIEnv*, jclass) { return g_javaProxiesCreated.load(); }

PROBE(jobject, brokenListener)(JNIEnv* env, jclass, jobject listener) {
    return translate(env, __func__, [&] {
        JniBrokenListener::toCpp(env, listener);
        return jobject{};
    });
}

PROBE(jobject, sharedObject)(JNIEnv* env, jclass) {
    return translate(env, __func__, [&] {
        if (!g_sharedObject) g_sharedObject = std::make_shared<ProbeObject>();
        return JniProbeObject::fromCppOpt(env, g_sharedObject).release();
    });
}

PROBE(void, forgetSharedObject)(JNIEnv* env, jclass) {
    translate(env, __func__, [&] { g_sharedObject.reset(); });
}

PROBE(jobject, freshObject)(JNIEnv* env, jclass) {
    return translate(env, __func__, [&] {
        return JniProbeObject::fromCppOpt(env, std::make_shared<ProbeObject>()).release();
    });
}

PROBE(jobject, emptyObject)(JNIEnv* env, jclass) {
    return translate(env, __func__, [&] { return JniProbeObject::fromCppOpt(env, nullptr).release(); });
}

PROBE(jint, liveObjects)(JNIEnv*, jclass) { return g_liveObjects.load(); }

PROBE(jobject, missingClassRecord)(JNIEnv* env, jclass) {
    return translate(env, __func__, [&] { return JniMissingClassRecord::fromCpp(env, Pair{1, "x"}).release(); });
}

PROBE(jobject, incompleteRecord)(JNIEnv* env, jclass) {
    return translate(env, __func__, [&] { return JniIncompleteRecord::fromCpp(env, Pair{1, "x"}).release(); });
}

// [length, mutable (1/0), offset of buf() from the buffer's address]
PROBE(jlongArray, dataRefFacts)(JNIEnv* env, jclass, jobject buffer) {
    return translate(env, __func__, [&] {
        djinni::DataRef ref = djinni::NativeDataRef::toCpp(env, buffer);
        const auto* base = static_cast<const uint8_t*>(env->GetDirectBufferAddress(buffer));
        jlong facts[3] = {static_cast<jlong>(ref.len()), ref.mutableBuf() ? 1 : 0, ref.buf() - base};
        jlongArray out = env->NewLongArray(3);
        djinni::jniExceptionCheck(env);
        env->SetLongArrayRegion(out, 0, 3, facts);
        return out;
    });
}

// The conversions for buffers the library writes into: [DataRef length, DataView length].
PROBE(jlongArray, writableFacts)(JNIEnv* env, jclass, jobject buffer) {
    return translate(env, __func__, [&] {
        djinni::DataRef ref = djinni::NativeDataRef::toCppWritable(env, buffer);
        djinni::DataView view = djinni::NativeDataView::toCppWritable(env, buffer);
        jlong facts[2] = {static_cast<jlong>(ref.len()), static_cast<jlong>(view.size())};
        jlongArray out = env->NewLongArray(2);
        djinni::jniExceptionCheck(env);
        env->SetLongArrayRegion(out, 0, 2, facts);
        return out;
    });
}

// Each conversion for writing alone, for a buffer the other would accept: 0 ref, 1 view.
PROBE(void, writableOnly)(JNIEnv* env, jclass, jobject buffer, jint which) {
    translate(env, __func__, [&] {
        if (which == 0) djinni::NativeDataRef::toCppWritable(env, buffer);
        else djinni::NativeDataView::toCppWritable(env, buffer);
    });
}

// A natively made buffer that takes over a vector: Java frees it through DataRefHelper.
PROBE(jobject, dataRefFromVector)(JNIEnv* env, jclass, jint size) {
    return translate(env, __func__, [&] {
        std::vector<uint8_t> bytes(static_cast<size_t>(size));
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i);
        djinni::DataRef ref(std::move(bytes));
        return djinni::NativeDataRef::fromCpp(env, ref).release();
    });
}

PROBE(jint, dataRefStorageCount)(JNIEnv*, jclass) { return static_cast<jint>(djinni::dataRefStorageCount()); }

PROBE(jobject, dataRefCopy)(JNIEnv* env, jclass, jbyteArray data) {
    return translate(env, __func__, [&] {
        auto bytes = djinni::Binary::toCpp(env, data);
        djinni::DataRef ref(bytes.data(), bytes.size());
        return djinni::NativeDataRef::fromCpp(env, ref).release();
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_bridge_JniProbeObject_00024CppProxy_nativeDestroy(JNIEnv* env, jclass,
                                                                                                      jlong nativeRef) {
    JniProbeObject::destroyHandle(env, nativeRef);
}

}  // extern "C"
