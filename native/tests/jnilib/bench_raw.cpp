// Hand-written JNI baselines for the crossing benchmark: the same work as the whiteboard's
// echoes with nothing around them (no exception translation, no handle, no converters).
#include <jni.h>

#include <cstdint>
#include <string>
#include <vector>

extern "C" {

#define RAW(ret, name) JNIEXPORT ret JNICALL Java_com_kovadne_lumisonde_bench_RawJni_##name

RAW(jbyteArray, rawEchoArray)(JNIEnv* env, jclass, jbyteArray in) {
    const jsize n = env->GetArrayLength(in);
    std::vector<uint8_t> copy(static_cast<size_t>(n));
    env->GetByteArrayRegion(in, 0, n, reinterpret_cast<jbyte*>(copy.data()));
    jbyteArray out = env->NewByteArray(n);
    if (out) env->SetByteArrayRegion(out, 0, n, reinterpret_cast<const jbyte*>(copy.data()));
    return out;
}

// The same, with the copy that the whiteboard's echo makes of its argument (its result is a copy
// of the argument): every copy of the bridge's path, done the plain way.
RAW(jbyteArray, rawEchoArrayWithEchoCopy)(JNIEnv* env, jclass, jbyteArray in) {
    const jsize n = env->GetArrayLength(in);
    std::vector<uint8_t> copy(static_cast<size_t>(n));
    env->GetByteArrayRegion(in, 0, n, reinterpret_cast<jbyte*>(copy.data()));
    const std::vector<uint8_t> echo = copy;
    jbyteArray out = env->NewByteArray(n);
    if (out) env->SetByteArrayRegion(out, 0, n, reinterpret_cast<const jbyte*>(echo.data()));
    return out;
}

RAW(jobject, rawEchoDataview)(JNIEnv* env, jclass, jobject in) {
    return env->NewDirectByteBuffer(env->GetDirectBufferAddress(in), env->GetDirectBufferCapacity(in));
}

RAW(jobject, rawEchoRecord)(JNIEnv* env, jclass, jobject in) {
    struct Ids {
        jclass clazz;
        jmethodID ctor;
        jfieldID a, b;
    };
    static const Ids ids = [env] {
        jclass local = env->FindClass("com/kovadne/lumisonde/whiteboard/JniMyRecord");
        Ids i{static_cast<jclass>(env->NewGlobalRef(local)), nullptr, nullptr, nullptr};
        i.ctor = env->GetMethodID(i.clazz, "<init>", "(ILjava/lang/String;)V");
        i.a = env->GetFieldID(i.clazz, "a", "I");
        i.b = env->GetFieldID(i.clazz, "b", "Ljava/lang/String;");
        env->DeleteLocalRef(local);
        return i;
    }();
    const jint a = env->GetIntField(in, ids.a);
    jstring b = static_cast<jstring>(env->GetObjectField(in, ids.b));
    const char* utf = env->GetStringUTFChars(b, nullptr);
    std::string copy(utf);
    env->ReleaseStringUTFChars(b, utf);
    jstring outB = env->NewStringUTF(copy.c_str());
    jobject out = env->NewObject(ids.clazz, ids.ctor, a, outB);
    env->DeleteLocalRef(outB);
    env->DeleteLocalRef(b);
    return out;
}

}  // extern "C"
