// Test-only control of the private Secret Service: locks and unlocks the default collection,
// so that the Java tests can check how storage behaves in front of a locked collection.
// Unlocking goes through gnome-keyring's own unlock-with-password call, since the standard
// Unlock would need a prompt that a headless test cannot answer.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <jni.h>
#include <libsecret/secret.h>

#include <csignal>
#include <string>

namespace {

// Runs op(service, collectionPath, error); returns null on success, else a Java string
// describing the failure.
template <class Op>
jstring withDefaultCollection(JNIEnv* env, Op op) {
    GError* error = nullptr;
    // GLib sets SIGPIPE to SIG_IGN when its socket class is first initialised; the JVM's
    // handler goes straight back in place, as the storage code does (another GIO class first
    // pays for the message catalogue search, so that the gap is short).
    g_type_class_unref(g_type_class_ref(G_TYPE_INET_ADDRESS));
    struct sigaction jvmSigpipe {};
    sigaction(SIGPIPE, nullptr, &jvmSigpipe);
    g_type_class_unref(g_type_class_ref(G_TYPE_SOCKET));
    sigaction(SIGPIPE, &jvmSigpipe, nullptr);
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
    gchar* path = nullptr;
    if (service) path = secret_service_read_alias_dbus_path_sync(service, "default", nullptr, &error);
    if (service && path && !error) op(service, path, &error);
    std::string failure;
    if (error) failure = error->message;
    else if (!service || !path) failure = "no default collection";
    if (error) g_error_free(error);
    g_free(path);
    if (service) g_object_unref(service);
    return failure.empty() ? nullptr : env->NewStringUTF(failure.c_str());
}

}  // namespace

extern "C" {

JNIEXPORT jstring JNICALL Java_com_kovadne_lumisonde_storage_SecretServiceControl_lockDefaultCollection(JNIEnv* env,
                                                                                                        jclass) {
    return withDefaultCollection(env, [](SecretService* service, const gchar* path, GError** error) {
        const gchar* paths[] = {path, nullptr};
        gchar** locked = nullptr;
        secret_service_lock_dbus_paths_sync(service, paths, nullptr, &locked, error);
        g_strfreev(locked);
    });
}

JNIEXPORT jstring JNICALL Java_com_kovadne_lumisonde_storage_SecretServiceControl_unlockDefaultCollection(
    JNIEnv* env, jclass, jstring password) {
    const char* chars = env->GetStringUTFChars(password, nullptr);
    if (!chars) return nullptr;  // OutOfMemoryError pending
    std::string pw(chars);
    env->ReleaseStringUTFChars(password, chars);
    return withDefaultCollection(env, [&](SecretService* service, const gchar* path, GError** error) {
        SecretValue* value = secret_value_new(pw.data(), static_cast<gssize>(pw.size()), "text/plain");
        GVariant* secret = secret_service_encode_dbus_secret(service, value);
        secret_value_unref(value);
        GDBusProxy* proxy = G_DBUS_PROXY(service);
        GVariant* reply = g_dbus_connection_call_sync(
            g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), "/org/freedesktop/secrets",
            "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
            g_variant_new("(o@(oayays))", path, secret), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error);
        if (reply) g_variant_unref(reply);
    });
}

}  // extern "C"
