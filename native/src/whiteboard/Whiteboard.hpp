// Echoes values of every marshalling kind so the bridge can be checked from Java.
#pragma once

#include <DataRef.hpp>
#include <tl/expected.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace lx_whiteboard {

struct MyRecord {
    int32_t a = 0;
    std::string b;
};

class Whiteboard {
public:
    virtual ~Whiteboard() = default;
    static std::shared_ptr<Whiteboard> create();

    // Both sides carry a string, so a caller must ask the result which side it holds; the text
    // cannot tell.
    virtual tl::expected<std::string, std::string> outcomeSuccess(const std::string& value) = 0;
    virtual tl::expected<std::string, std::string> outcomeFailure(const std::string& value) = 0;
    virtual MyRecord record(const MyRecord& value) = 0;
    virtual void sendArray(const std::vector<uint8_t>& value) = 0;
    virtual std::vector<uint8_t> sendAndReceiveArray(const std::vector<uint8_t>& value) = 0;
    virtual void sendDataview(const djinni::DataView& value) = 0;
    // A DataView does not own its bytes. The result refers to the same memory as the argument, so
    // that memory must outlive every use of the result.
    virtual djinni::DataView sendAndReceiveDataview(const djinni::DataView& value) = 0;
};

}  // namespace lx_whiteboard
