/*
 * Shares byte ranges between C++ and Java through direct ByteBuffers. A range comes from a Java
 * buffer, from memory that Java allocates, or from a C++ vector or string moved in and wrapped
 * without a copy. All three end in an Impl that pins the Java buffer with a global reference and
 * caches its address and length, so the accessors need no JNI call. A wrapped container is owned
 * by the Java side once registered, and is freed through dataRefHelperDestroy.
 */
#include "DataRef.hpp"

#include "Marshal.hpp"
#include "djinni_support.hpp"

#include <atomic>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace djinni {
namespace {

struct BufferClassInfo {
    GlobalRef<jclass> clazz = jniFindClass("java/nio/Buffer");
    jmethodID isReadOnly = jniGetMethodID(clazz.get(), "isReadOnly", "()Z");
};

struct ByteBufferClassInfo {
    GlobalRef<jclass> clazz = jniFindClass("java/nio/ByteBuffer");
    jmethodID allocateDirect = jniGetStaticMethodID(clazz.get(), "allocateDirect", "(I)Ljava/nio/ByteBuffer;");
};

struct NativeObjectManagerClassInfo {
    GlobalRef<jclass> clazz = jniFindClass("com/snapchat/djinni/NativeObjectManager");
    jmethodID registerMethod =
        jniGetStaticMethodID(clazz.get(), "register", "(Ljava/lang/Object;Ljava/lang/Class;J)V");
};

struct DataRefHelperClassInfo {
    GlobalRef<jclass> clazz = jniFindClass("com/snapchat/djinni/DataRefHelper");
};

// Relaxed order is enough, since the number guards no other memory.
std::atomic<size_t> g_storageCount{0};

// Native storage handed to Java; DataRefHelper.nativeDestroy(address) frees it.
struct Storage {
    Storage() noexcept { g_storageCount.fetch_add(1, std::memory_order_relaxed); }
    // Virtual because the container's type is lost on the way through Java: the delete happens
    // through a Storage pointer.
    virtual ~Storage() { g_storageCount.fetch_sub(1, std::memory_order_relaxed); }
};
template <class C>
struct StorageOf final : Storage {
    explicit StorageOf(C&& c) : data(std::move(c)) {}
    C data;
};

// A Java buffer's capacity is an int. A size of 2147483648 throws here instead of wrapping to a
// negative number.
jint checkedSize(size_t size) {
    if (size > static_cast<size_t>(std::numeric_limits<jint>::max()))
        throw std::length_error("DataRef size exceeds a Java buffer");
    return static_cast<jint>(size);
}

}  // namespace

class DataRef::Impl {
public:
    // Takes its own global reference, so callers may pass a local one and let it go afterwards.
    Impl(JNIEnv* env, jobject buffer, uint8_t* start, size_t len, bool readOnly)
        : _buffer(env, buffer), _start(start), _len(len), _read_only(readOnly) {}
    GlobalRef<jobject> _buffer;
    uint8_t* _start;
    size_t _len;
    bool _read_only;
};

namespace {

bool isReadOnly(JNIEnv* env, jobject buffer) {
    const auto& info = JniClass<BufferClassInfo>::get();
    const bool readOnly = env->CallBooleanMethod(buffer, info.isReadOnly);
    jniExceptionCheck(env);
    return readOnly;
}

}  // namespace

// Covers the whole capacity from byte 0 and ignores position and limit: a buffer of capacity 100
// with position 10 and limit 20 still gives 100 bytes.
std::shared_ptr<DataRef::Impl> makeDataRefFromJava(JNIEnv* env, jobject buffer) {
    DJINNI_ASSERT_MSG(buffer, env, "null ByteBuffer");
    const jlong capacity = env->GetDirectBufferCapacity(buffer);
    if (capacity == -1) throw std::invalid_argument("ByteBuffer is not allocated with allocateDirect()");
    const bool readOnly = isReadOnly(env, buffer);
    auto* start = static_cast<uint8_t*>(env->GetDirectBufferAddress(buffer));
    return std::make_shared<DataRef::Impl>(env, buffer, start, static_cast<size_t>(capacity), readOnly);
}

DataRef NativeDataRef::toCppWritable(JNIEnv* env, jobject j) {
    DataRef ref = toCpp(env, j);
    // mutableBuf answers null for a read-only buffer, which makes it the test here.
    if (!ref.mutableBuf()) throw std::invalid_argument(kReadOnlyBufferMessage);
    return ref;
}

DataView NativeDataView::toCppWritable(JNIEnv* env, jobject j) {
    DataView view = toCpp(env, j);  // refuses null and heap buffers first
    if (isReadOnly(env, j)) throw std::invalid_argument(kReadOnlyBufferMessage);
    return view;
}

namespace {

std::shared_ptr<DataRef::Impl> allocateDirect(size_t size) {
    JNIEnv* env = jniGetThreadEnv();
    const auto& info = JniClass<ByteBufferClassInfo>::get();
    // allocateDirect fills the buffer with zeros, so a DataRef made from a size alone starts
    // zeroed.
    LocalRef<jobject> buffer(env->CallStaticObjectMethod(info.clazz.get(), info.allocateDirect, checkedSize(size)));
    jniExceptionCheck(env);
    auto* start = static_cast<uint8_t*>(env->GetDirectBufferAddress(buffer.get()));
    return std::make_shared<DataRef::Impl>(env, buffer.get(), start, size, false);
}

template <class C>
std::shared_ptr<DataRef::Impl> wrapStorage(C&& container) {
    JNIEnv* env = jniGetThreadEnv();
    const auto& nom = JniClass<NativeObjectManagerClassInfo>::get();
    const auto& helper = JniClass<DataRefHelperClassInfo>::get();
    // The unique_ptr keeps ownership until Java has registered the buffer, so a throw from any
    // step before that frees the container.
    auto storage = std::make_unique<StorageOf<C>>(std::move(container));
    // Taken only after the move: a short string may keep its characters inside the object itself,
    // so its earlier address would be wrong.
    auto* start = reinterpret_cast<uint8_t*>(storage->data.data());
    const size_t len = storage->data.size();
    LocalRef<jobject> buffer(env->NewDirectByteBuffer(start, checkedSize(len)));
    jniExceptionCheck(env);
    DJINNI_ASSERT_MSG(buffer, env, "NewDirectByteBuffer returned null");
    // Converted to the base pointer before it becomes a number, because dataRefHelperDestroy casts
    // that number back to Storage.
    Storage* owned = storage.get();
    env->CallStaticVoidMethod(nom.clazz.get(), nom.registerMethod, buffer.get(), helper.clazz.get(),
                              static_cast<jlong>(reinterpret_cast<intptr_t>(owned)));
    jniExceptionCheck(env);
    storage.release();  // Java owns it now: freed by DataRefHelper.nativeDestroy
    return std::make_shared<DataRef::Impl>(env, buffer.get(), start, len, false);
}

}  // namespace

// Must run once per registered address, as it ends the container's life and the memory behind its
// ByteBuffer.
void dataRefHelperDestroy(JNIEnv*, jclass, jlong storage) {
    delete reinterpret_cast<Storage*>(static_cast<intptr_t>(storage));
}

// Counts wrapped containers only; buffers from allocateDirect have no Storage.
size_t dataRefStorageCount() noexcept { return g_storageCount.load(std::memory_order_relaxed); }

DataRef::DataRef(size_t size) : _impl(allocateDirect(size)) {}
DataRef::DataRef(const void* data, size_t size) : _impl(allocateDirect(size)) {
    // With size 0 the copy is skipped, so data may then be null.
    if (size) std::memcpy(_impl->_start, data, size);
}
DataRef::DataRef(std::vector<uint8_t>&& storage) : _impl(wrapStorage(std::move(storage))) {}
DataRef::DataRef(std::string&& storage) : _impl(wrapStorage(std::move(storage))) {}

// Without an Impl the accessors report null and length 0.
const uint8_t* DataRef::buf() const { return _impl ? _impl->_start : nullptr; }
size_t DataRef::len() const { return _impl ? _impl->_len : 0; }
uint8_t* DataRef::mutableBuf() { return _impl && !_impl->_read_only ? _impl->_start : nullptr; }
// The reference is borrowed: it stays valid only while the Impl lives.
jobject DataRef::platformObj() const { return _impl ? _impl->_buffer.get() : nullptr; }

}  // namespace djinni
