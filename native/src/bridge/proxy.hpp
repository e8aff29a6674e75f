// Object handles and callback proxies.
//
// Native objects reach Java as X$CppProxy objects whose nativeRef is the address of a
// CppProxyHandle; Java listeners reach native code as JavaProxy objects. Both directions keep
// identity through a process-wide cache that never keeps the other side alive.
#pragma once

#include "djinni_support.hpp"

#include <cstdint>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <typeindex>
#include <unordered_map>

namespace djinni {

// ---------------------------------------------------------------------------
// Native object -> Java proxy
// ---------------------------------------------------------------------------

class CppProxyCache {
public:
    static const std::shared_ptr<CppProxyCache>& instance();

    // Lookup-or-create under the cache mutex. makeProxy returns a new local reference to
    // the Java proxy and the address of its handle; it runs under the lock.
    template <class MakeProxy>
    jobject get(JNIEnv* env, const std::type_index& type, const void* object, MakeProxy&& makeProxy);

    // Called when the handle at `handle` is released: drops the entry of (type, object) if it
    // belongs to that handle's proxy (alive or not: a closed proxy must never be handed out
    // again, even when a new object later lives at the same address) or if its proxy is gone.
    // An entry of a newer live proxy stays.
    void remove(JNIEnv* env, const std::type_index& type, const void* object, const void* handle) noexcept;

private:
    struct Key {
        std::type_index type;
        const void* object;
        bool operator==(const Key& o) const { return type == o.type && object == o.object; }
    };
    struct KeyHash {
        size_t operator()(const Key& k) const {
            return k.type.hash_code() ^ (std::hash<const void*>()(k.object) * 31);
        }
    };
    jobject lookupLocked(JNIEnv* env, const Key& key);  // live proxy or null; erases a dead entry
    void insertLocked(JNIEnv* env, const Key& key, jobject proxy, const void* handle);

    struct Entry {
        GlobalRef<jobject> weakRef;  // java.lang.ref.WeakReference to the proxy
        const void* handle;          // the proxy's nativeRef
    };
    std::mutex _mutex;
    std::unordered_map<Key, Entry, KeyHash> _map;
};

template <class MakeProxy>
jobject CppProxyCache::get(JNIEnv* env, const std::type_index& type, const void* object, MakeProxy&& makeProxy) {
    std::lock_guard<std::mutex> lock(_mutex);
    const Key key{type, object};
    if (jobject existing = lookupLocked(env, key)) return existing;
    auto [proxy, handle] = makeProxy();
    try {
        insertLocked(env, key, proxy, handle);
    } catch (...) {
        env->DeleteLocalRef(proxy);
        throw;
    }
    return proxy;
}

// What nativeRef points to. Field order is part of the handle convention.
template <class I>
struct CppProxyHandle {
    std::shared_ptr<CppProxyCache> cache;
    std::shared_ptr<I> object;
};

template <class I>
const std::shared_ptr<I>& objectFromHandleAddress(jlong nativeRef) {
    return reinterpret_cast<CppProxyHandle<I>*>(static_cast<intptr_t>(nativeRef))->object;
}

// nativeDestroy: never raises a Java exception.
template <class I>
void releaseCppProxyHandle(JNIEnv* env, jlong nativeRef) noexcept {
    if (nativeRef == 0) return;
    auto* handle = reinterpret_cast<CppProxyHandle<I>*>(static_cast<intptr_t>(nativeRef));
    if (handle->object)
        handle->cache->remove(env, std::type_index(typeid(std::shared_ptr<I>)), handle->object.get(), handle);
    handle->object.reset();
    handle->cache.reset();
    delete handle;
}

struct CppProxyClassInfo {
    explicit CppProxyClassInfo(const char* className);
    GlobalRef<jclass> clazz;
    jmethodID constructor;
    jfieldID idField;
};

// ---------------------------------------------------------------------------
// Java listener -> native proxy
// ---------------------------------------------------------------------------

class JavaProxyCache {
public:
    static const std::shared_ptr<JavaProxyCache>& instance();

    // The live JavaProxy of (type, javaObject), or a new one made by makeProxy under the lock.
    template <class P, class MakeProxy>
    std::shared_ptr<P> get(JNIEnv* env, jobject javaObject, MakeProxy&& makeProxy);

    // Called by a JavaProxy's destructor: erases its entry if the entry has expired.
    void removeExpired(const std::type_index& type, jint identityHash, const void* proxy) noexcept;

    static jint identityHash(JNIEnv* env, jobject javaObject);

private:
    struct Entry {
        std::type_index type;
        std::weak_ptr<void> proxy;
        const void* rawProxy;
        jobject javaRef;  // owned by the proxy; valid while the proxy lives
    };
    std::mutex _mutex;
    std::unordered_multimap<jint, Entry> _map;
    friend class JavaProxyBase;
};

// Base of every generated JavaProxy: owns a global reference to the Java listener object.
class JavaProxyBase {
public:
    JavaProxyBase(JNIEnv* env, jobject javaObject, jint identityHash);
    virtual ~JavaProxyBase();
    JavaProxyBase(const JavaProxyBase&) = delete;
    JavaProxyBase& operator=(const JavaProxyBase&) = delete;

    jobject getGlobalRef() const noexcept { return _java_object; }

protected:
    // Calls a "()V" listener method on the calling thread (attached on demand). A Java
    // exception thrown by the listener is cleared here and rethrown as jni_exception.
    // Does no look-up and no native allocation. Skipped when the VM is gone or shutting down.
    void callVoidMethod(jmethodID method) const;

private:
    template <class P, class MakeProxy>
    friend std::shared_ptr<P> JavaProxyCache::get(JNIEnv*, jobject, MakeProxy&&);

    std::shared_ptr<JavaProxyCache> _cache;
    jobject _java_object;
    jint _identity_hash;
    std::type_index _type;
};

template <class P, class MakeProxy>
std::shared_ptr<P> JavaProxyCache::get(JNIEnv* env, jobject javaObject, MakeProxy&& makeProxy) {
    const jint hash = identityHash(env, javaObject);
    const std::type_index type(typeid(P));
    // No owner of a proxy may be dropped under _mutex: dropping the last one runs the proxy's
    // destructor, which takes _mutex. So other entries are compared without owning them (an
    // entry's javaRef stays valid while it is in the map: its proxy's destructor erases the
    // entry, under _mutex, before it deletes the reference), and `created` is declared before
    // the lock, so a failed insertion releases it after the lock.
    std::shared_ptr<P> created;
    std::lock_guard<std::mutex> lock(_mutex);
    auto range = _map.equal_range(hash);
    for (auto it = range.first; it != range.second;) {
        if (it->second.type != type || it->second.proxy.expired()) {
            it = it->second.type == type ? _map.erase(it) : std::next(it);
            continue;
        }
        if (!env->IsSameObject(it->second.javaRef, javaObject)) {
            ++it;
            continue;
        }
        if (std::shared_ptr<void> live = it->second.proxy.lock()) return std::static_pointer_cast<P>(std::move(live));
        it = _map.erase(it);  // expired since the check: its owner is gone, nothing to drop here
    }
    created = makeProxy(hash);
    JavaProxyBase& base = *created;
    base._type = type;
    _map.emplace(hash, Entry{type, std::weak_ptr<void>(created), static_cast<const void*>(&base), base._java_object});
    return created;
}

}  // namespace djinni
