#include "proxy.hpp"

namespace djinni {
namespace {

struct WeakReferenceClassInfo {
    GlobalRef<jclass> clazz = jniFindClass("java/lang/ref/WeakReference");
    jmethodID constructor = jniGetMethodID(clazz.get(), "<init>", "(Ljava/lang/Object;)V");
    jmethodID get = jniGetMethodID(clazz.get(), "get", "()Ljava/lang/Object;");
};

struct SystemClassInfo {
    GlobalRef<jclass> clazz = jniFindClass("java/lang/System");
    jmethodID identityHashCode = jniGetStaticMethodID(clazz.get(), "identityHashCode", "(Ljava/lang/Object;)I");
};

}  // namespace

// ---------------------------------------------------------------------------

const std::shared_ptr<CppProxyCache>& CppProxyCache::instance() {
    // Never destroyed: at process exit its global references must not be released through a
    // virtual machine that is shutting down.
    static const auto* cache = new std::shared_ptr<CppProxyCache>(std::make_shared<CppProxyCache>());
    return *cache;
}

jobject CppProxyCache::lookupLocked(JNIEnv* env, const Key& key) {
    auto it = _map.find(key);
    if (it == _map.end()) return nullptr;
    const auto& weak = JniClass<WeakReferenceClassInfo>::get();
    jobject referent = env->CallObjectMethod(it->second.weakRef.get(), weak.get);
    jniExceptionCheck(env);
    if (referent) return referent;
    _map.erase(it);  // the proxy was collected
    return nullptr;
}

void CppProxyCache::insertLocked(JNIEnv* env, const Key& key, jobject proxy, const void* handle) {
    const auto& weak = JniClass<WeakReferenceClassInfo>::get();
    LocalRef<jobject> weakRef(env->NewObject(weak.clazz.get(), weak.constructor, proxy));
    jniExceptionCheck(env);
    DJINNI_ASSERT(weakRef, env);
    _map[key] = Entry{GlobalRef<jobject>(env, weakRef.get()), handle};
}

void CppProxyCache::remove(JNIEnv* env, const std::type_index& type, const void* object, const void* handle) noexcept {
    std::lock_guard<std::mutex> lock(_mutex);
    auto it = _map.find(Key{type, object});
    if (it == _map.end()) return;
    if (it->second.handle == handle) {
        _map.erase(it);
        return;
    }
    try {
        const auto& weak = JniClass<WeakReferenceClassInfo>::get();
        jobject referent = env->CallObjectMethod(it->second.weakRef.get(), weak.get);
        jniExceptionCheck(env);
        if (referent) {
            env->DeleteLocalRef(referent);  // a newer proxy owns this entry
            return;
        }
    } catch (const std::exception&) {
        return;  // cannot tell: keep the entry; a later lookup erases it if dead
    }
    _map.erase(it);
}

CppProxyClassInfo::CppProxyClassInfo(const char* className)
    : clazz(jniFindClass(className)),
      constructor(jniGetMethodID(clazz.get(), "<init>", "(J)V")),
      idField(jniGetFieldID(clazz.get(), "nativeRef", "J")) {}

// ---------------------------------------------------------------------------

const std::shared_ptr<JavaProxyCache>& JavaProxyCache::instance() {
    // Never destroyed: at process exit its global references must not be released through a
    // virtual machine that is shutting down.
    static const auto* cache = new std::shared_ptr<JavaProxyCache>(std::make_shared<JavaProxyCache>());
    return *cache;
}

jint JavaProxyCache::identityHash(JNIEnv* env, jobject javaObject) {
    const auto& system = JniClass<SystemClassInfo>::get();
    jint hash = env->CallStaticIntMethod(system.clazz.get(), system.identityHashCode, javaObject);
    jniExceptionCheck(env);
    return hash;
}

void JavaProxyCache::removeExpired(const std::type_index& type, jint identityHash, const void* proxy) noexcept {
    std::lock_guard<std::mutex> lock(_mutex);
    auto range = _map.equal_range(identityHash);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->second.type == type && it->second.rawProxy == proxy && it->second.proxy.expired()) {
            _map.erase(it);
            return;
        }
    }
}

JavaProxyBase::JavaProxyBase(JNIEnv* env, jobject javaObject, jint identityHash)
    : _cache(JavaProxyCache::instance()),
      _java_object(env->NewGlobalRef(javaObject)),
      _identity_hash(identityHash),
      _type(typeid(void)) {
    jniExceptionCheck(env);
}

JavaProxyBase::~JavaProxyBase() {
    _cache->removeExpired(_type, _identity_hash, this);
    if (!_java_object) return;
    // Released on whichever thread drops the last owner; a host thread is attached for it.
    // After unload, or once the VM refuses to attach threads at shutdown, the release is
    // skipped.
    if (JNIEnv* env = jniTryGetThreadEnv()) env->DeleteGlobalRef(_java_object);
}

void JavaProxyBase::callVoidMethod(jmethodID method) const {
    // A host thread's event after unload or during the VM's shutdown reaches nobody.
    JNIEnv* env = jniTryGetThreadEnv();
    if (!env) return;
    JniLocalScope scope(env, 10);
    env->CallVoidMethod(_java_object, method);
    jniExceptionCheck(env);
}

}  // namespace djinni
