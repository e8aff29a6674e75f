// The keychain kit over the Secret Service.
//
// Lookups and deletions go through the D-Bus paths that the service reports rather than
// libsecret's cached item and collection proxies: a search answers with unlocked and locked
// items separately, and the collection's Locked property is read from the service itself, so a
// collection that was locked a moment ago is seen as locked. (libsecret's simple lookup and
// clear answer "no item, no error" for a locked collection, which would pass a refusal off as
// a missing item.) The kit never unlocks or prompts by itself.
//
// Nothing here logs, and no message carries a secret.
#define SECRET_API_SUBJECT_TO_CHANGE 1  // the D-Bus path calls of secret-paths.h
#include "platform/keychain/keychain.hpp"

#include <libsecret/secret.h>

#include <csignal>
#include <memory>
#include <mutex>

namespace keychain {
namespace {

struct GObjectUnref {
    void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
struct GErrorFree {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
struct GHashTableUnref {
    void operator()(GHashTable* t) const noexcept { g_hash_table_unref(t); }
};
struct SecretValueUnref {
    void operator()(SecretValue* v) const noexcept { secret_value_unref(v); }
};
struct GVariantUnref {
    void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
struct GStrvFree {
    void operator()(gchar** v) const noexcept { g_strfreev(v); }
};
struct GFree {
    void operator()(gpointer p) const noexcept { g_free(p); }
};

using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;
using AttributesPtr = std::unique_ptr<GHashTable, GHashTableUnref>;
using ValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;
using VariantPtr = std::unique_ptr<GVariant, GVariantUnref>;
using StrvPtr = std::unique_ptr<gchar*, GStrvFree>;
using CharsPtr = std::unique_ptr<gchar, GFree>;

const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.kovadne.lumisonde.GenericPassword",
        SECRET_SCHEMA_NONE,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

void set(Error& err, ErrorType type, std::string message, int32_t code) {
    err.type = type;
    err.message = std::move(message);
    err.code = code;
}

// Maps a libsecret / GDBus failure to the kit's kinds.
void fail(Error& err, GError* e) {
    g_dbus_error_strip_remote_error(e);
    std::string message = e->message ? e->message : "";
    if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
        g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
        set(err, ErrorType::AccessDenied, std::move(message), kStatusAuthFailed);
    } else if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        // libsecret reports a prompt that the user dismissed as a cancelled operation.
        set(err, ErrorType::AccessDenied, std::move(message), kStatusUserCanceled);
    } else {
        set(err, ErrorType::GenericError, std::move(message), e->code);
    }
}

void locked(Error& err) {
    set(err, ErrorType::AccessDenied, "The Secret Service collection holding the item is locked", kStatusAuthFailed);
}

void notFound(Error& err) {
    set(err, ErrorType::NotFound, "No matching item in the Secret Service", kStatusItemNotFound);
}

// D-Bus strings are UTF-8 without U+0000; anything else cannot name an item faithfully.
bool validAttribute(const std::string& s) {
    return s.find('\0') == std::string::npos && g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// The item's attributes, or null with err set when a string cannot be an attribute.
AttributesPtr attributes(const std::string& package, const std::string& service, const std::string& user,
                         Error& err) {
    const std::string joined = package + "." + service;
    if (!validAttribute(joined) || !validAttribute(user)) {
        // The kit's text for a request it cannot build, as callers know it.
        set(err, ErrorType::GenericError, "Failed to create CFString", -1);
        return nullptr;
    }
    AttributesPtr attrs(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(attrs.get(), g_strdup("service"), g_strdup(joined.c_str()));
    g_hash_table_insert(attrs.get(), g_strdup("account"), g_strdup(user.c_str()));
    return attrs;
}

// GLib sets SIGPIPE to SIG_IGN once per process, when its socket class is initialised (the
// first D-Bus connection does that). When the host process has its own handler (the JVM does,
// and -Xcheck:jni reports the change), that class is initialised here and the handler put
// straight back, so the change lasts microseconds instead of a whole connection attempt.
// GLib's sockets also send with MSG_NOSIGNAL, and the JVM's handler ignores SIGPIPE too.
void initGDBusKeepingSigpipe() {
    static std::once_flag once;
    std::call_once(once, [] {
        // GIO's first class with translated property texts looks for its message catalogues
        // (a file system search, hundreds of microseconds); another class pays that first, so
        // that the socket class's initialisation, the gap itself, is short.
        g_type_class_unref(g_type_class_ref(G_TYPE_INET_ADDRESS));
        struct sigaction saved {};
        sigaction(SIGPIPE, nullptr, &saved);
        g_type_class_unref(g_type_class_ref(G_TYPE_SOCKET));
        const bool handled = (saved.sa_flags & SA_SIGINFO) ? saved.sa_sigaction != nullptr
                                                           : saved.sa_handler != SIG_DFL && saved.sa_handler != SIG_IGN;
        if (handled) sigaction(SIGPIPE, &saved, nullptr);
    });
}

void unavailable(Error& err, GError* e) {
    std::string message = "Secret Service unavailable";
    int32_t code = -1;
    if (e) {
        g_dbus_error_strip_remote_error(e);
        message += std::string(": ") + e->message;
        code = e->code;
    }
    set(err, ErrorType::GenericError, std::move(message), code);
}

// The process's shared connection to the Secret Service, with a session open.
ServicePtr connect(Error& err) {
    initGDBusKeepingSigpipe();
    GError* raw = nullptr;
    ServicePtr s(secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw));
    ErrorPtr e(raw);
    if (e || !s) {
        unavailable(err, e.get());
        return nullptr;
    }
    return s;
}

// An item or collection that no longer exists: another client deleted it (or replaced it
// with a new item) after this one found it. gnome-keyring answers "Object does not exist at
// path" (UnknownMethod), or "No such interface" (UnknownInterface) while the object is being
// removed; other services use UnknownObject or the Secret Service's NoSuchObject.
bool vanished(const GError* e) {
    return g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD) ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE) ||
           g_error_matches(e, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
           g_error_matches(e, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT);
}

enum class State { Unlocked, Locked, Gone };

// The Locked property of the object at path (an item or a collection), read from the service
// now. Gone when the object no longer exists; err set on any other failure.
State lockState(SecretService* s, const gchar* path, const char* interface, Error& err) {
    GDBusProxy* proxy = G_DBUS_PROXY(s);
    GError* raw = nullptr;
    VariantPtr reply(g_dbus_connection_call_sync(
        g_dbus_proxy_get_connection(proxy), g_dbus_proxy_get_name(proxy), path, "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", interface, "Locked"), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        &raw));
    if (raw) {
        ErrorPtr e(raw);
        if (vanished(e.get())) return State::Gone;
        fail(err, e.get());
        return State::Unlocked;
    }
    GVariant* inner = nullptr;
    g_variant_get(reply.get(), "(v)", &inner);
    VariantPtr value(inner);
    const bool isLocked = g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get());
    return isLocked ? State::Locked : State::Unlocked;
}

// Is the default collection (where setPassword stores) locked? False if there is none.
bool defaultCollectionLocked(SecretService* s, Error& err) {
    GError* raw = nullptr;
    CharsPtr path(secret_service_read_alias_dbus_path_sync(s, "default", nullptr, &raw));
    if (raw) {
        fail(err, ErrorPtr(raw).get());
        return false;
    }
    if (!path) return false;
    return lockState(s, path.get(), "org.freedesktop.Secret.Collection", err) == State::Locked;
}

struct Found {
    StrvPtr unlocked;
    StrvPtr locked;
    bool anyUnlocked() const { return unlocked && unlocked.get()[0]; }
    bool anyLocked() const { return locked && locked.get()[0]; }
};

bool search(SecretService* s, GHashTable* attrs, Found& found, Error& err) {
    GError* raw = nullptr;
    gchar** unlocked = nullptr;
    gchar** lockedPaths = nullptr;
    secret_service_search_for_dbus_paths_sync(s, schema(), attrs, nullptr, &unlocked, &lockedPaths, &raw);
    found.unlocked.reset(unlocked);
    found.locked.reset(lockedPaths);
    if (raw) {
        fail(err, ErrorPtr(raw).get());
        return false;
    }
    return true;
}

// Nothing unlocked matched: a locked default collection may hide the item, so that is a refusal.
void noUnlockedItem(SecretService* s, const Found& found, Error& err) {
    if (found.anyLocked()) {
        locked(err);
        return;
    }
    const bool isLocked = defaultCollectionLocked(s, err);
    if (err) return;
    if (isLocked) locked(err);
    else notFound(err);
}

}  // namespace

void setPassword(const std::string& package, const std::string& service, const std::string& user,
                 const std::string& password, Error& err) {
    err = Error{};
    AttributesPtr attrs = attributes(package, service, user, err);
    if (!attrs) return;
    ServicePtr s = connect(err);
    if (!s) return;
    ValuePtr value(secret_value_new(password.data(), static_cast<gssize>(password.size()), "text/plain"));
    const std::string label = package + "." + service;
    // Stores into the default collection, replacing the secret of an item with the same
    // attributes there. A replace that meets that item deleted under it by another client is
    // tried once more: the store then creates the item afresh.
    for (int attempt = 0; attempt < 2; ++attempt) {
        GError* raw = nullptr;
        secret_service_store_sync(s.get(), schema(), attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                  value.get(), nullptr, &raw);
        if (!raw) return;
        ErrorPtr e(raw);
        if (attempt == 0 && vanished(e.get())) continue;
        fail(err, e.get());
        return;
    }
}

std::string getPassword(const std::string& package, const std::string& service, const std::string& user,
                        Error& err) {
    err = Error{};
    AttributesPtr attrs = attributes(package, service, user, err);
    if (!attrs) return {};
    ServicePtr s = connect(err);
    if (!s) return {};
    // Another client may delete or replace the item between the search and the read; the
    // service then returns no secret, exactly as for an item locked in between. The item's own
    // state tells the two apart, and a vanished item is looked for once more.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Found found;
        if (!search(s.get(), attrs.get(), found, err)) return {};
        if (!found.anyUnlocked()) {
            noUnlockedItem(s.get(), found, err);
            return {};
        }
        const gchar* path = found.unlocked.get()[0];
        GError* raw = nullptr;
        ValuePtr value(secret_service_get_secret_for_dbus_path_sync(s.get(), path, nullptr, &raw));
        if (raw) {
            ErrorPtr e(raw);
            if (vanished(e.get())) continue;
            fail(err, e.get());
            return {};
        }
        if (value) {
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            return std::string(bytes ? bytes : "", bytes ? length : 0);
        }
        const State state = lockState(s.get(), path, "org.freedesktop.Secret.Item", err);
        if (err) return {};
        if (state == State::Locked) {
            locked(err);
            return {};
        }
        // Gone, or replaced by an item at another path: search again.
    }
    notFound(err);
    return {};
}

void deletePassword(const std::string& package, const std::string& service, const std::string& user, Error& err) {
    err = Error{};
    AttributesPtr attrs = attributes(package, service, user, err);
    if (!attrs) return;
    ServicePtr s = connect(err);
    if (!s) return;
    // An item that another client deleted after the search is already gone, not a failure.
    // When every match went that way, search once more: a replacement may have appeared.
    for (int attempt = 0; attempt < 2; ++attempt) {
        Found found;
        if (!search(s.get(), attrs.get(), found, err)) return;
        if (found.anyLocked() || !found.anyUnlocked()) {
            // Deleting only the unlocked copies would leave the caller believing the value gone.
            noUnlockedItem(s.get(), found, err);
            return;
        }
        bool removed = false;
        for (gchar** path = found.unlocked.get(); *path; ++path) {
            GError* raw = nullptr;
            secret_service_delete_item_dbus_path_sync(s.get(), *path, nullptr, &raw);
            if (!raw) {
                removed = true;
                continue;
            }
            ErrorPtr e(raw);
            if (vanished(e.get())) continue;
            fail(err, e.get());
            return;
        }
        if (removed) return;
    }
    notFound(err);
}

}  // namespace keychain
