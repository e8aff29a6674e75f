/*
 * Forwards each request to the keychain functions and reports the outcome as a value. Each
 * operation passes in a fresh error object, tests it after the call, and translates it into a
 * StorageError only when it is set.
 */
#include "storage/Storage.hpp"

#include "platform/keychain/keychain.hpp"

namespace lx_storage {
namespace {

StorageError toStorageError(const keychain::Error& err) {
    StorageErrorType type;
    // Kinds are matched by number. One without a case becomes GENERIC_ERROR, but its message and
    // code still reach the caller.
    switch (static_cast<int32_t>(err.type)) {
        case 11: type = StorageErrorType::ACCESS_DENIED; break;
        case 10: type = StorageErrorType::RESERVED; break;
        case 2: type = StorageErrorType::NOT_FOUND; break;
        default: type = StorageErrorType::GENERIC_ERROR; break;
    }
    return StorageError{type, err.message, static_cast<int64_t>(err.code)};
}

}  // namespace

std::optional<StorageError> Storage::setValue(const std::string& package, const std::string& service,
                                              const std::string& user, const std::string& value) {
    keychain::Error err;
    keychain::setPassword(package, service, user, value, err);
    if (!err) return std::nullopt;
    return toStorageError(err);
}

tl::expected<std::string, StorageError> Storage::getValue(const std::string& package, const std::string& service,
                                                          const std::string& user) {
    keychain::Error err;
    std::string value = keychain::getPassword(package, service, user, err);
    // The error object alone decides, not the string: an empty value read without an error is
    // returned as a success.
    if (!err) return value;
    return tl::unexpected(toStorageError(err));
}

std::optional<StorageError> Storage::deleteValue(const std::string& package, const std::string& service,
                                                 const std::string& user) {
    keychain::Error err;
    keychain::deletePassword(package, service, user, err);
    if (!err) return std::nullopt;
    return toStorageError(err);
}

}  // namespace lx_storage
