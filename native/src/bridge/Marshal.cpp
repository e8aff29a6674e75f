#include "Marshal.hpp"

#include <cstring>
#include <limits>
#include <stdexcept>

namespace djinni {

std::string jniUTF8FromString(JNIEnv* env, jstring jstr) {
    jniExceptionCheck(env);
    DJINNI_ASSERT(jstr, env);
    const jsize length = env->GetStringLength(jstr);
    jniExceptionCheck(env);
    const jchar* chars = env->GetStringChars(jstr, nullptr);
    jniExceptionCheck(env);
    DJINNI_ASSERT_MSG(chars, env, "GetStringChars returned null");
    std::u16string_view units(reinterpret_cast<const char16_t*>(chars), static_cast<size_t>(length));
    try {
        std::string out = utf16ToUtf8(units);
        env->ReleaseStringChars(jstr, chars);
        return out;
    } catch (...) {
        env->ReleaseStringChars(jstr, chars);
        throw;
    }
}

LocalRef<jstring> jniStringFromUTF8(JNIEnv* env, const std::string& str) {
    const std::u16string units = utf8ToUtf16(str);
    if (units.size() > static_cast<size_t>(std::numeric_limits<jsize>::max()))
        throw std::length_error("string too long for Java");
    LocalRef<jstring> res(env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size())));
    jniExceptionCheck(env);
    DJINNI_ASSERT(res, env);
    return res;
}

// Byte arrays cross on every signal-processing call, so their conversions make no JNI call that
// cannot fail: no exception is pending on entry (the runtime's contract), GetArrayLength and an
// in-bounds SetByteArrayRegion raise nothing, and NewByteArray and the pinning say by their
// null result when they did.
namespace {

// Replaces `out` with the array's bytes; throws a pending Java exception as jni_exception.
void copyArray(JNIEnv* env, jbyteArray j, std::vector<uint8_t>& out) {
    const jsize length = binaryLength(env, j);
    out.clear();
    // Nothing may allocate, throw or call JNI while the array is pinned: reserve first, so that
    // the copy inside the critical region neither allocates nor fails.
    out.reserve(static_cast<size_t>(length));
    readPinnedBinary(env, j, length,
                     [&](const uint8_t* bytes, size_t n) noexcept { out.insert(out.end(), bytes, bytes + n); });
}

}  // namespace

// The thread's kept buffer. The record itself is trivially destructible, so reaching it costs
// one thread-local look-up and no initialisation check; the vector it points to is made on the
// thread's first call and freed when the thread ends (after which calls get their own vectors).
struct BinaryArg::ThreadBuffer {
    std::vector<uint8_t>* bytes;
    bool taken;
    bool gone;
};

namespace {

thread_local BinaryArg::ThreadBuffer t_argBuffer{nullptr, false, false};

struct ThreadBufferStorage {
    std::vector<uint8_t> bytes;
    ~ThreadBufferStorage() {
        t_argBuffer.bytes = nullptr;
        t_argBuffer.gone = true;
    }
};

// Once per thread, outside the fast path.
[[gnu::noinline]] std::vector<uint8_t>* makeThreadBuffer(BinaryArg::ThreadBuffer& record) {
    thread_local ThreadBufferStorage t_storage;
    record.bytes = &t_storage.bytes;
    return record.bytes;
}

}  // namespace

jsize binaryLength(JNIEnv* env, jbyteArray j) {
    if (!j) jniThrowAssertionError(env, __FILE__, __LINE__, "null byte[]");
    return env->GetArrayLength(j);
}

std::vector<uint8_t> Binary::toCpp(JNIEnv* env, jbyteArray j) {
    std::vector<uint8_t> out;
    copyArray(env, j, out);
    return out;
}

BinaryArg::BinaryArg(JNIEnv* env, jbyteArray j) : _bytes(&_own), _thread(nullptr) {
    ThreadBuffer& record = t_argBuffer;
    if (!record.taken && !record.gone) {
        _bytes = record.bytes ? record.bytes : makeThreadBuffer(record);
        record.taken = true;
        _thread = &record;
    }
    try {
        copyArray(env, j, *_bytes);
    } catch (...) {
        giveBack();
        throw;
    }
}

BinaryArg::~BinaryArg() { giveBack(); }

void BinaryArg::giveBack() noexcept {
    if (!_thread) return;
    if (_bytes->capacity() > kKeptCapacity) std::vector<uint8_t>().swap(*_bytes);
    _thread->taken = false;
    _thread = nullptr;
}

LocalRef<jbyteArray> binaryFromBytes(JNIEnv* env, const uint8_t* bytes, size_t length) {
    if (length > static_cast<size_t>(std::numeric_limits<jsize>::max()))
        throw std::length_error("byte array too long for Java");
    LocalRef<jbyteArray> array(env->NewByteArray(static_cast<jsize>(length)));
    if (!array) {
        jniExceptionCheck(env);
        jniThrowAssertionError(env, __FILE__, __LINE__, "NewByteArray returned null");
    }
    if (length != 0)
        env->SetByteArrayRegion(array.get(), 0, static_cast<jsize>(length), reinterpret_cast<const jbyte*>(bytes));
    return array;
}

LocalRef<jbyteArray> Binary::fromCpp(JNIEnv* env, const std::vector<uint8_t>& c) {
    return binaryFromBytes(env, c.data(), c.size());
}

DataView NativeDataView::toCpp(JNIEnv* env, jobject j) {
    DJINNI_ASSERT_MSG(j, env, "null ByteBuffer");
    const jlong capacity = env->GetDirectBufferCapacity(j);
    if (capacity == -1) throw std::invalid_argument("ByteBuffer is not allocated with allocateDirect()");
    return DataView(static_cast<uint8_t*>(env->GetDirectBufferAddress(j)), static_cast<size_t>(capacity));
}

LocalRef<jobject> NativeDataView::fromCpp(JNIEnv* env, const DataView& c) {
    LocalRef<jobject> buffer(env->NewDirectByteBuffer(c.buf, static_cast<jlong>(c.len)));
    jniExceptionCheck(env);
    DJINNI_ASSERT_MSG(buffer, env, "NewDirectByteBuffer returned null");
    return buffer;
}

}  // namespace djinni
