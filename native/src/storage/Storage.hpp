// Small text values kept in the operating system's credential store, addressed by
// (package, service, user).
#pragma once

#include <tl/expected.hpp>

#include <cstdint>
#include <optional>
#include <string>

namespace lx_storage {

enum class StorageErrorType {
    GENERIC_ERROR = 0,
    NOT_FOUND = 1,
    RESERVED = 2,  // the kit's kind 10, which the credential store never reports
    ACCESS_DENIED = 3,
};

struct StorageError {
    StorageErrorType type = StorageErrorType::GENERIC_ERROR;
    std::string message;  // the store's message for the status, or the kit's own; may be empty
    int64_t code = 0;     // the store's status, sign-extended; -1 when the request could not be built
};

// Static operations only. Every store failure comes back as a StorageError, never as an
// exception; nothing is logged and nothing is retried.
class Storage {
public:
    virtual ~Storage() = default;

    // Creates the item, or replaces the value of the existing one.
    static std::optional<StorageError> setValue(const std::string& package, const std::string& service,
                                                const std::string& user, const std::string& value);
    static tl::expected<std::string, StorageError> getValue(const std::string& package, const std::string& service,
                                                            const std::string& user);
    static std::optional<StorageError> deleteValue(const std::string& package, const std::string& service,
                                                   const std::string& user);
};

}  // namespace lx_storage
