/*
 * Offers Java static operations that store, read and delete a string addressed by package, service
 * and user. Each converts its strings, calls Storage and turns the result into a Java object, with
 * no handle involved. Storing and deleting return an optional StorageError; reading returns an
 * Outcome with either the string or a StorageError.
 */
#include "JniStorage.hpp"

#include "JniStorageError.hpp"

using djinni::translate;
using djinni_generated::JniStorage;
using djinni_generated::JniStorageError;
using lx_storage::Storage;

// The strings are converted in parameter order (locals, not call arguments, whose order of
// evaluation is unspecified), then the operation runs.

extern "C" {

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_storage_JniStorage_setValue(JNIEnv* env, jclass, jstring package,
                                                                                 jstring service, jstring user,
                                                                                 jstring value) {
    return translate(env, __func__, [&] {
        // If a conversion throws, the later ones do not run and Storage is never called, so
        // nothing is stored from a partly converted set of arguments.
        const std::string p = djinni::String::toCpp(env, package);
        const std::string s = djinni::String::toCpp(env, service);
        const std::string u = djinni::String::toCpp(env, user);
        const std::string v = djinni::String::toCpp(env, value);
        // All four arguments are strings, so a wrong order would still compile and address another
        // entry.
        return djinni::Optional<JniStorageError>::fromCpp(env, Storage::setValue(p, s, u, v)).release();
    });
}

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_storage_JniStorage_getValue(JNIEnv* env, jclass, jstring package,
                                                                                 jstring service, jstring user) {
    return translate(env, __func__, [&] {
        const std::string p = djinni::String::toCpp(env, package);
        const std::string s = djinni::String::toCpp(env, service);
        const std::string u = djinni::String::toCpp(env, user);
        // Reading needs an Outcome rather than an Optional, because success has a value of its own
        // to deliver.
        return djinni::Outcome<djinni::String, JniStorageError>::fromCpp(env, Storage::getValue(p, s, u)).release();
    });
}

JNIEXPORT jobject JNICALL Java_com_kovadne_lumisonde_storage_JniStorage_deleteValue(JNIEnv* env, jclass,
                                                                                    jstring package, jstring service,
                                                                                    jstring user) {
    return translate(env, __func__, [&] {
        const std::string p = djinni::String::toCpp(env, package);
        const std::string s = djinni::String::toCpp(env, service);
        const std::string u = djinni::String::toCpp(env, user);
        // There is no value to hand back, so an empty optional is the success case. Whether
        // deleting an absent entry is an error is decided by Storage.
        return djinni::Optional<JniStorageError>::fromCpp(env, Storage::deleteValue(p, s, u)).release();
    });
}

JNIEXPORT void JNICALL Java_com_kovadne_lumisonde_storage_JniStorage_00024CppProxy_nativeDestroy(JNIEnv* env, jclass,
                                                                                                 jlong nativeRef) {
    JniStorage::destroyHandle(env, nativeRef);
}

}  // extern "C"
