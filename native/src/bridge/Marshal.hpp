// Value converters. Each kind K has
//   using CppType; using JniType;
//   static std::string sig();                         JNI descriptor
//   static CppType toCpp(JNIEnv*, JniType);
//   static R fromCpp(JNIEnv*, const CppType&);        JniType for primitives, LocalRef otherwise
//   static JniType getField(JNIEnv*, jobject, jfieldID);
// and Boxed<K> gives the object form used in lists and outcomes.
//
// A null where the contract expects an object raises java.lang.Error (as a null string does)
// instead of reaching a JNI call with it.
#pragma once

#include "DataRef.hpp"
#include "djinni_support.hpp"
#include "proxy.hpp"
#include "utf.hpp"

#include <tl/expected.hpp>

#include <cstdint>
#include <array>
#include <optional>
#include <string>
#include <tuple>
#include <typeindex>
#include <vector>

namespace djinni {

// ---------------------------------------------------------------------------
// Primitives and boxing
// ---------------------------------------------------------------------------

namespace detail {

template <class Self, class Cpp, class Jni, char Sig>
struct Primitive {
    using CppType = Cpp;
    using JniType = Jni;
    static std::string sig() { return std::string(1, Sig); }
    static CppType toCpp(JNIEnv*, JniType j) noexcept { return static_cast<CppType>(j); }
    static JniType fromCpp(JNIEnv*, CppType c) noexcept { return static_cast<JniType>(c); }
};

template <class CppT>
struct BoxClassInfo;

}  // namespace detail

struct Bool : detail::Primitive<Bool, bool, jboolean, 'Z'> {
    static bool toCpp(JNIEnv*, jboolean j) noexcept { return j != JNI_FALSE; }
    static jboolean fromCpp(JNIEnv*, bool c) noexcept { return c ? JNI_TRUE : JNI_FALSE; }
    static jboolean getField(JNIEnv* e, jobject o, jfieldID f) { return e->GetBooleanField(o, f); }
};
struct I8 : detail::Primitive<I8, int8_t, jbyte, 'B'> {
    static jbyte getField(JNIEnv* e, jobject o, jfieldID f) { return e->GetByteField(o, f); }
};
struct I16 : detail::Primitive<I16, int16_t, jshort, 'S'> {
    static jshort getField(JNIEnv* e, jobject o, jfieldID f) { return e->GetShortField(o, f); }
};
struct I32 : detail::Primitive<I32, int32_t, jint, 'I'> {
    static jint getField(JNIEnv* e, jobject o, jfieldID f) { return e->GetIntField(o, f); }
};
struct I64 : detail::Primitive<I64, int64_t, jlong, 'J'> {
    static jlong getField(JNIEnv* e, jobject o, jfieldID f) { return e->GetLongField(o, f); }
};
struct F32 : detail::Primitive<F32, float, jfloat, 'F'> {
    static jfloat getField(JNIEnv* e, jobject o, jfieldID f) { return e->GetFloatField(o, f); }
};
struct F64 : detail::Primitive<F64, double, jdouble, 'D'> {
    static jdouble getField(JNIEnv* e, jobject o, jfieldID f) { return e->GetDoubleField(o, f); }
};

namespace detail {

// java.lang.Long / Integer / Byte: valueOf and the unboxing method.
template <class Prim>
struct BoxInfo;
template <>
struct BoxInfo<I64> {
    static constexpr const char* cls = "java/lang/Long";
    static constexpr const char* valueOfSig = "(J)Ljava/lang/Long;";
    static constexpr const char* unbox = "longValue";
    static constexpr const char* unboxSig = "()J";
};
template <>
struct BoxInfo<I32> {
    static constexpr const char* cls = "java/lang/Integer";
    static constexpr const char* valueOfSig = "(I)Ljava/lang/Integer;";
    static constexpr const char* unbox = "intValue";
    static constexpr const char* unboxSig = "()I";
};
template <>
struct BoxInfo<I8> {
    static constexpr const char* cls = "java/lang/Byte";
    static constexpr const char* valueOfSig = "(B)Ljava/lang/Byte;";
    static constexpr const char* unbox = "byteValue";
    static constexpr const char* unboxSig = "()B";
};

template <class Prim>
struct BoxedClass {
    GlobalRef<jclass> clazz = jniFindClass(BoxInfo<Prim>::cls);
    jmethodID valueOf = jniGetStaticMethodID(clazz.get(), "valueOf", BoxInfo<Prim>::valueOfSig);
    jmethodID unbox = jniGetMethodID(clazz.get(), BoxInfo<Prim>::unbox, BoxInfo<Prim>::unboxSig);
};

template <class Prim>
struct BoxedPrimitive {
    using CppType = typename Prim::CppType;
    using JniType = jobject;
    static std::string sig() { return std::string("L") + BoxInfo<Prim>::cls + ";"; }
    static LocalRef<jobject> fromCpp(JNIEnv* env, CppType c) {
        const auto& info = JniClass<BoxedClass<Prim>>::get();
        LocalRef<jobject> boxed(env->CallStaticObjectMethod(info.clazz.get(), info.valueOf, Prim::fromCpp(env, c)));
        jniExceptionCheck(env);
        return boxed;
    }
    static CppType toCpp(JNIEnv* env, jobject j) {
        DJINNI_ASSERT_MSG(j, env, "null boxed value");
        const auto& info = JniClass<BoxedClass<Prim>>::get();
        typename Prim::JniType v;
        if constexpr (std::is_same_v<Prim, I64>) v = env->CallLongMethod(j, info.unbox);
        if constexpr (std::is_same_v<Prim, I32>) v = env->CallIntMethod(j, info.unbox);
        if constexpr (std::is_same_v<Prim, I8>) v = env->CallByteMethod(j, info.unbox);
        jniExceptionCheck(env);
        return Prim::toCpp(env, v);
    }
};

template <class K, class = void>
struct BoxedOf {
    using type = K;  // object kinds are their own boxed form
};
template <class K>
struct BoxedOf<K, std::enable_if_t<std::is_same_v<K, I64> || std::is_same_v<K, I32> || std::is_same_v<K, I8>>> {
    using type = BoxedPrimitive<K>;
};

}  // namespace detail

template <class K>
using Boxed = typename detail::BoxedOf<K>::type;

// ---------------------------------------------------------------------------
// Strings
// ---------------------------------------------------------------------------

std::string jniUTF8FromString(JNIEnv* env, jstring jstr);
LocalRef<jstring> jniStringFromUTF8(JNIEnv* env, const std::string& str);

struct String {
    using CppType = std::string;
    using JniType = jstring;
    static std::string sig() { return "Ljava/lang/String;"; }
    static std::string toCpp(JNIEnv* env, jstring j) { return jniUTF8FromString(env, j); }
    static std::string toCpp(JNIEnv* env, jobject j) { return jniUTF8FromString(env, static_cast<jstring>(j)); }
    static LocalRef<jstring> fromCpp(JNIEnv* env, const std::string& c) { return jniStringFromUTF8(env, c); }
    static jstring getField(JNIEnv* e, jobject o, jfieldID f) { return static_cast<jstring>(e->GetObjectField(o, f)); }
};

// ---------------------------------------------------------------------------
// Byte arrays: one pinned copy in, one region copy out
// ---------------------------------------------------------------------------

struct Binary {
    using CppType = std::vector<uint8_t>;
    using JniType = jbyteArray;
    static std::string sig() { return "[B"; }
    static std::vector<uint8_t> toCpp(JNIEnv* env, jbyteArray j);
    static std::vector<uint8_t> toCpp(JNIEnv* env, jobject j) { return toCpp(env, static_cast<jbyteArray>(j)); }
    static LocalRef<jbyteArray> fromCpp(JNIEnv* env, const std::vector<uint8_t>& c);
    static jbyteArray getField(JNIEnv* e, jobject o, jfieldID f) {
        return static_cast<jbyteArray>(e->GetObjectField(o, f));
    }
};

// A byte[] argument's native copy in a buffer that the calling thread keeps from call to call, so
// that a method called for every 10 ms block does not allocate its copy each time. Same rules as
// Binary::toCpp (one pinned copy). A nested native call on the same thread (a callee that calls
// back into Java) gets a vector of its own; a buffer grown past kKeptCapacity is freed after use.
class BinaryArg {
public:
    static constexpr size_t kKeptCapacity = 64 * 1024;

    BinaryArg(JNIEnv* env, jbyteArray j);
    ~BinaryArg();
    BinaryArg(const BinaryArg&) = delete;
    BinaryArg& operator=(const BinaryArg&) = delete;

    const std::vector<uint8_t>& get() const noexcept { return *_bytes; }

    struct ThreadBuffer;

private:
    void giveBack() noexcept;

    std::vector<uint8_t> _own;     // when the thread's buffer is taken
    std::vector<uint8_t>* _bytes;  // the thread's buffer or _own
    ThreadBuffer* _thread;         // the thread's buffer record while this holds it, else null
};

// Binary::toCpp for a callee that takes the bytes where they are instead of as a vector. The
// length first (a null array raises the assertion error "null byte[]"), so that the callee can
// make room before anything is pinned.
jsize binaryLength(JNIEnv* env, jbyteArray j);

// Then the one pinned copy: `consume(const uint8_t* bytes, size_t length)` runs while the
// elements are pinned, with the length from binaryLength, and so may not allocate, throw, block
// or call JNI. Not called for length 0, nor when pinning fails: then a pending Java exception is
// thrown as jni_exception, and without one nothing is read (as Binary::toCpp gives an empty
// vector).
template <class Consume>
void readPinnedBinary(JNIEnv* env, jbyteArray j, jsize length, Consume&& consume) {
    if (length == 0) return;
    void* pinned = env->GetPrimitiveArrayCritical(j, nullptr);
    if (!pinned) {
        jniExceptionCheck(env);
        return;
    }
    static_assert(noexcept(consume(static_cast<const uint8_t*>(pinned), size_t{})),
                  "nothing may throw while the array is pinned");
    consume(static_cast<const uint8_t*>(pinned), static_cast<size_t>(length));
    env->ReleasePrimitiveArrayCritical(j, pinned, JNI_ABORT);
}

// Binary::fromCpp from bytes held elsewhere than in a vector: one region copy.
LocalRef<jbyteArray> binaryFromBytes(JNIEnv* env, const uint8_t* bytes, size_t length);

// ---------------------------------------------------------------------------
// Lists (java.util.ArrayList)
// ---------------------------------------------------------------------------

struct ListClassInfo {
    GlobalRef<jclass> clazz = jniFindClass("java/util/ArrayList");
    jmethodID constructor = jniGetMethodID(clazz.get(), "<init>", "(I)V");
    jmethodID add = jniGetMethodID(clazz.get(), "add", "(Ljava/lang/Object;)Z");
    jmethodID get = jniGetMethodID(clazz.get(), "get", "(I)Ljava/lang/Object;");
    jmethodID size = jniGetMethodID(clazz.get(), "size", "()I");
};

template <class T>
struct List {
    using ECpp = typename T::CppType;
    using CppType = std::vector<ECpp>;
    using JniType = jobject;
    static std::string sig() { return "Ljava/util/ArrayList;"; }

    static CppType toCpp(JNIEnv* env, jobject j) {
        DJINNI_ASSERT_MSG(j, env, "null list");
        const auto& info = JniClass<ListClassInfo>::get();
        DJINNI_ASSERT_MSG(env->IsInstanceOf(j, info.clazz.get()), env, "list is not a java.util.ArrayList");
        const jint n = env->CallIntMethod(j, info.size);
        jniExceptionCheck(env);
        CppType out;
        out.reserve(static_cast<size_t>(n));
        for (jint i = 0; i < n; ++i) {
            LocalRef<jobject> element(env->CallObjectMethod(j, info.get, i));
            jniExceptionCheck(env);
            out.push_back(Boxed<T>::toCpp(env, element.get()));
        }
        return out;
    }

    static LocalRef<jobject> fromCpp(JNIEnv* env, const CppType& c) {
        const auto& info = JniClass<ListClassInfo>::get();
        LocalRef<jobject> list(env->NewObject(info.clazz.get(), info.constructor, static_cast<jint>(c.size())));
        jniExceptionCheck(env);
        for (const auto& e : c) {
            auto element = Boxed<T>::fromCpp(env, e);
            env->CallBooleanMethod(list.get(), info.add, element.get());
            jniExceptionCheck(env);
        }
        return list;
    }
    static jobject getField(JNIEnv* e, jobject o, jfieldID f) { return e->GetObjectField(o, f); }
};

// ---------------------------------------------------------------------------
// Optionals of object kinds: null <-> empty
// ---------------------------------------------------------------------------

template <class T>
struct Optional {
    using CppType = std::optional<typename T::CppType>;
    using JniType = typename T::JniType;
    static std::string sig() { return T::sig(); }
    static CppType toCpp(JNIEnv* env, JniType j) {
        if (!j) return std::nullopt;
        return T::toCpp(env, j);
    }
    static auto fromCpp(JNIEnv* env, const CppType& c) -> decltype(T::fromCpp(env, *c)) {
        if (!c) return {};
        return T::fromCpp(env, *c);
    }
    static JniType getField(JNIEnv* e, jobject o, jfieldID f) { return T::getField(e, o, f); }
};

// ---------------------------------------------------------------------------
// Enums by ordinal. Self provides kJavaClass (slash form).
// ---------------------------------------------------------------------------

template <class CppEnum, class Self>
struct JniEnum {
    using CppType = CppEnum;
    using JniType = jobject;
    static std::string sig() { return std::string("L") + Self::kJavaClass + ";"; }

    struct ClassInfo {
        GlobalRef<jclass> clazz = jniFindClass(Self::kJavaClass);
        jmethodID values = jniGetStaticMethodID(clazz.get(), "values", ("()[" + sig()).c_str());
        jmethodID ordinal = jniGetMethodID(clazz.get(), "ordinal", "()I");
    };

    static CppEnum toCpp(JNIEnv* env, jobject j) {
        DJINNI_ASSERT_MSG(j, env, "null enum");
        const auto& info = JniClass<ClassInfo>::get();
        const jint ordinal = env->CallIntMethod(j, info.ordinal);
        jniExceptionCheck(env);
        return static_cast<CppEnum>(ordinal);
    }
    static LocalRef<jobject> fromCpp(JNIEnv* env, CppEnum c) {
        const auto& info = JniClass<ClassInfo>::get();
        LocalRef<jobjectArray> values(
            static_cast<jobjectArray>(env->CallStaticObjectMethod(info.clazz.get(), info.values)));
        jniExceptionCheck(env);
        LocalRef<jobject> constant(env->GetObjectArrayElement(values.get(), static_cast<jsize>(c)));
        jniExceptionCheck(env);
        return constant;
    }
    static jobject getField(JNIEnv* e, jobject o, jfieldID f) { return e->GetObjectField(o, f); }
};

// ---------------------------------------------------------------------------
// Records. Self provides kJavaClass and
//   static constexpr auto kFields = std::make_tuple(djinni::field<Conv, &Cpp::member>("name"), ...);
// The constructor descriptor lists the fields in declaration order.
// ---------------------------------------------------------------------------

template <class Conv, auto Member>
struct RecordField {
    using Converter = Conv;
    static constexpr auto member = Member;
    const char* name;
};

template <class Conv, auto Member>
constexpr RecordField<Conv, Member> field(const char* name) {
    return RecordField<Conv, Member>{name};
}

namespace detail {

inline jvalue toJvalue(jboolean v) { jvalue j; j.z = v; return j; }
inline jvalue toJvalue(jbyte v) { jvalue j; j.b = v; return j; }
inline jvalue toJvalue(jshort v) { jvalue j; j.s = v; return j; }
inline jvalue toJvalue(jint v) { jvalue j; j.i = v; return j; }
inline jvalue toJvalue(jlong v) { jvalue j; j.j = v; return j; }
inline jvalue toJvalue(jfloat v) { jvalue j; j.f = v; return j; }
inline jvalue toJvalue(jdouble v) { jvalue j; j.d = v; return j; }
template <class P>
jvalue toJvalue(const LocalRef<P>& v) { jvalue j; j.l = v.get(); return j; }

}  // namespace detail

template <class CppRecord, class Self>
struct JniRecord {
    using CppType = CppRecord;
    using JniType = jobject;
    static std::string sig() { return std::string("L") + Self::kJavaClass + ";"; }
    static constexpr size_t fieldCount() { return std::tuple_size_v<std::decay_t<decltype(Self::kFields)>>; }

    struct ClassInfo {
        GlobalRef<jclass> clazz = jniFindClass(Self::kJavaClass);
        jmethodID constructor = jniGetMethodID(clazz.get(), "<init>", constructorSig().c_str());
        std::array<jfieldID, fieldCount()> fields = fieldIds(clazz.get());

        static std::array<jfieldID, fieldCount()> fieldIds(jclass clazz) {
            std::array<jfieldID, fieldCount()> ids{};
            size_t i = 0;
            std::apply(
                [&](const auto&... f) {
                    ((ids[i++] = jniGetFieldID(clazz, f.name, std::decay_t<decltype(f)>::Converter::sig().c_str())),
                     ...);
                },
                Self::kFields);
            return ids;
        }
    };

    static LocalRef<jobject> fromCpp(JNIEnv* env, const CppRecord& c) {
        const auto& info = JniClass<ClassInfo>::get();
        // Converted fields hold their local references until NewObject has run.
        auto converted = std::apply(
            [&](const auto&... f) {
                return std::make_tuple(std::decay_t<decltype(f)>::Converter::fromCpp(
                    env, c.*(std::decay_t<decltype(f)>::member))...);
            },
            Self::kFields);
        std::array<jvalue, fieldCount() + 1> args{};
        std::apply(
            [&](const auto&... v) {
                size_t i = 0;
                ((args[i++] = detail::toJvalue(v)), ...);
            },
            converted);
        LocalRef<jobject> record(env->NewObjectA(info.clazz.get(), info.constructor, args.data()));
        jniExceptionCheck(env);
        return record;
    }

    static CppRecord toCpp(JNIEnv* env, jobject j) {
        DJINNI_ASSERT_MSG(j, env, "null record");
        const auto& info = JniClass<ClassInfo>::get();
        JniLocalScope scope(env, static_cast<jint>(fieldCount() + 1));
        CppRecord out{};
        size_t i = 0;
        std::apply(
            [&](const auto&... f) {
                ((out.*(std::decay_t<decltype(f)>::member) = std::decay_t<decltype(f)>::Converter::toCpp(
                      env, std::decay_t<decltype(f)>::Converter::getField(env, j, info.fields[i++]))),
                 ...);
            },
            Self::kFields);
        return out;
    }
    static jobject getField(JNIEnv* e, jobject o, jfieldID f) { return e->GetObjectField(o, f); }

private:
    static std::string constructorSig() {
        std::string s = "(";
        std::apply([&](const auto&... f) { ((s += std::decay_t<decltype(f)>::Converter::sig()), ...); },
                   Self::kFields);
        return s + ")V";
    }
};

// ---------------------------------------------------------------------------
// Interfaces. A native interface's glue provides kProxyClass ("...X$CppProxy"); a listener's
// glue provides kJavaClass and a nested JavaProxy(JNIEnv*, jobject, jint identityHash).
// ---------------------------------------------------------------------------

template <class I, class Self>
struct JniInterface {
    using CppType = std::shared_ptr<I>;
    using JniType = jobject;
    static std::string sig() {
        if constexpr (requires { Self::kJavaClass; }) return std::string("L") + Self::kJavaClass + ";";
        else return "Ljava/lang/Object;";
    }

    // Native object -> its live Java proxy, or a new one; null for an empty owner.
    static LocalRef<jobject> fromCppOpt(JNIEnv* env, const std::shared_ptr<I>& c) {
        const auto& info = JniClass<ProxyClassInfo>::get();
        if (!c) return {};
        const auto& cache = CppProxyCache::instance();
        jobject proxy = cache->get(env, std::type_index(typeid(std::shared_ptr<I>)), c.get(), [&] {
            auto* handle = new CppProxyHandle<I>{cache, c};
            jobject made = env->NewObject(info.info.clazz.get(), info.info.constructor,
                                          static_cast<jlong>(reinterpret_cast<intptr_t>(handle)));
            if (env->ExceptionCheck() || !made) {
                delete handle;
                jniExceptionCheck(env);
                jniThrowAssertionError(env, __FILE__, __LINE__, "NewObject returned null");
            }
            return std::pair<jobject, const void*>(made, handle);
        });
        return LocalRef<jobject>(proxy);
    }
    static LocalRef<jobject> fromCpp(JNIEnv* env, const std::shared_ptr<I>& c) { return fromCppOpt(env, c); }

    // Java listener -> its live JavaProxy, or a new one; empty for null.
    static std::shared_ptr<I> toCpp(JNIEnv* env, jobject j) {
        using Proxy = typename Self::JavaProxy;
        JniClass<Self>::get();  // class information is built here, on the Java thread
        if (!j) return {};
        return JavaProxyCache::instance()->template get<Proxy>(
            env, j, [&](jint hash) { return std::make_shared<Proxy>(env, j, hash); });
    }
    static jobject getField(JNIEnv* e, jobject o, jfieldID f) { return e->GetObjectField(o, f); }

    static const std::shared_ptr<I>& fromHandle(jlong nativeRef) { return objectFromHandleAddress<I>(nativeRef); }
    static void destroyHandle(JNIEnv* env, jlong nativeRef) noexcept { releaseCppProxyHandle<I>(env, nativeRef); }

private:
    struct ProxyClassInfo {
        CppProxyClassInfo info{Self::kProxyClass};
    };
};

// ---------------------------------------------------------------------------
// Direct buffers
// ---------------------------------------------------------------------------

std::shared_ptr<DataRef::Impl> makeDataRefFromJava(JNIEnv* env, jobject buffer);

// Where the library writes into a caller's buffer, the conversion refuses a read-only one
// (asReadOnlyBuffer()) with std::invalid_argument carrying this text: the caller declared that
// memory not to be written.
inline constexpr const char* kReadOnlyBufferMessage = "ByteBuffer is read-only; the library writes into it";

struct NativeDataRef {
    using CppType = DataRef;
    using JniType = jobject;
    static std::string sig() { return "Ljava/nio/ByteBuffer;"; }
    static DataRef toCpp(JNIEnv* env, jobject j) { return DataRef(makeDataRefFromJava(env, j)); }
    // For a buffer the library writes into: toCpp, then a read-only buffer is refused.
    static DataRef toCppWritable(JNIEnv* env, jobject j);
    static LocalRef<jobject> fromCpp(JNIEnv* env, const DataRef& c) {
        return LocalRef<jobject>(c.platformObj() ? env->NewLocalRef(c.platformObj()) : nullptr);
    }
    static jobject getField(JNIEnv* e, jobject o, jfieldID f) { return e->GetObjectField(o, f); }
};

struct NativeDataView {
    using CppType = DataView;
    using JniType = jobject;
    static std::string sig() { return "Ljava/nio/ByteBuffer;"; }
    static DataView toCpp(JNIEnv* env, jobject j);
    // For a buffer the library writes into: toCpp, then a read-only buffer is refused.
    static DataView toCppWritable(JNIEnv* env, jobject j);
    static LocalRef<jobject> fromCpp(JNIEnv* env, const DataView& c);
    static jobject getField(JNIEnv* e, jobject o, jfieldID f) { return e->GetObjectField(o, f); }
};

// ---------------------------------------------------------------------------
// Outcome<T, E>: tl::expected -> com.snapchat.djinni.Outcome
// ---------------------------------------------------------------------------

struct OutcomeClassInfo {
    GlobalRef<jclass> clazz = jniFindClass("com/snapchat/djinni/Outcome");
    jmethodID fromResult =
        jniGetStaticMethodID(clazz.get(), "fromResult", "(Ljava/lang/Object;)Lcom/snapchat/djinni/Outcome;");
    jmethodID fromError =
        jniGetStaticMethodID(clazz.get(), "fromError", "(Ljava/lang/Object;)Lcom/snapchat/djinni/Outcome;");
    jmethodID resultOr = jniGetMethodID(clazz.get(), "resultOr", "(Ljava/lang/Object;)Ljava/lang/Object;");
    jmethodID errorOrNull = jniGetMethodID(clazz.get(), "errorOrNull", "()Ljava/lang/Object;");
};

template <class T, class E>
struct Outcome {
    using CppType = tl::expected<typename T::CppType, typename E::CppType>;
    using JniType = jobject;
    static std::string sig() { return "Lcom/snapchat/djinni/Outcome;"; }

    static LocalRef<jobject> fromCpp(JNIEnv* env, const CppType& c) {
        const auto& info = JniClass<OutcomeClassInfo>::get();
        jobject outcome;
        if (c.has_value()) {
            auto value = Boxed<T>::fromCpp(env, c.value());
            outcome = env->CallStaticObjectMethod(info.clazz.get(), info.fromResult, value.get());
        } else {
            auto error = Boxed<E>::fromCpp(env, c.error());
            outcome = env->CallStaticObjectMethod(info.clazz.get(), info.fromError, error.get());
        }
        LocalRef<jobject> result(outcome);
        jniExceptionCheck(env);
        return result;
    }
};

}  // namespace djinni
