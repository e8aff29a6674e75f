/*
 * Declares the concrete echo object that the interface's factory makes, holding no fields, so no
 * call depends on an earlier one.
 */
#pragma once

#include "whiteboard/Whiteboard.hpp"

namespace lx_whiteboard {

// Stateless: any number of threads may call one instance at once.
class WhiteboardImpl final : public Whiteboard {
public:
    tl::expected<std::string, std::string> outcomeSuccess(const std::string& value) override;
    tl::expected<std::string, std::string> outcomeFailure(const std::string& value) override;
    MyRecord record(const MyRecord& value) override;
    void sendArray(const std::vector<uint8_t>& value) override;
    // The result is a separate copy, unlike the data view echo, which shares the caller's bytes.
    std::vector<uint8_t> sendAndReceiveArray(const std::vector<uint8_t>& value) override;
    void sendDataview(const djinni::DataView& value) override;
    djinni::DataView sendAndReceiveDataview(const djinni::DataView& value) override;
};

}  // namespace lx_whiteboard
