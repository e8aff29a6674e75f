// The credential-store kit: generic password items addressed by (package, service, user).
//
// This is the Linux stand-in over the Secret Service (libsecret). An item carries two
// attributes, service = package + "." + service and account = user, and the password's exact
// bytes as its secret. Failures are reported through an Error that the caller passes in, with
// the kinds and status codes that callers of the kit on macOS know.
#pragma once

#include <cstdint>
#include <string>

namespace keychain {

enum class ErrorType : int32_t {
    NoError = 0,
    GenericError = 1,  // any other failure; code is libsecret's (or -1 for a bad request)
    NotFound = 2,      // no matching item; code -25300
    Reserved = 10,     // never reported by this kit
    AccessDenied = 11, // locked or refused: -25293; a dismissed prompt: -128
};

// Status codes of the macOS credential store that callers know.
inline constexpr int32_t kStatusItemNotFound = -25300;
inline constexpr int32_t kStatusAuthFailed = -25293;
inline constexpr int32_t kStatusUserCanceled = -128;

struct Error {
    ErrorType type = ErrorType::NoError;
    std::string message;
    int32_t code = 0;

    explicit operator bool() const noexcept { return type != ErrorType::NoError; }
};

// Creates the item, or replaces the secret of the matching item (never a second item).
// A failed write leaves any previous value in place.
void setPassword(const std::string& package, const std::string& service, const std::string& user,
                 const std::string& password, Error& err);

// The matching item's secret, byte for byte; empty with err set on failure.
std::string getPassword(const std::string& package, const std::string& service, const std::string& user,
                        Error& err);

// Removes every matching item.
void deletePassword(const std::string& package, const std::string& service, const std::string& user, Error& err);

}  // namespace keychain
