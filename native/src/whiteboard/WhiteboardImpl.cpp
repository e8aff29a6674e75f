/*
 * Hands each argument back unchanged, or ignores it where nothing is returned, so a difference
 * seen by the caller arose in the marshalling.
 */
#include "whiteboard/WhiteboardImpl.hpp"

namespace lx_whiteboard {

std::shared_ptr<Whiteboard> Whiteboard::create() { return std::make_shared<WhiteboardImpl>(); }

tl::expected<std::string, std::string> WhiteboardImpl::outcomeSuccess(const std::string& value) { return value; }

tl::expected<std::string, std::string> WhiteboardImpl::outcomeFailure(const std::string& value) {
    // Wrapped explicitly because a plain string would convert to the success side.
    return tl::make_unexpected(value);
}

MyRecord WhiteboardImpl::record(const MyRecord& value) { return value; }

void WhiteboardImpl::sendArray(const std::vector<uint8_t>&) {}

std::vector<uint8_t> WhiteboardImpl::sendAndReceiveArray(const std::vector<uint8_t>& value) { return value; }

void WhiteboardImpl::sendDataview(const djinni::DataView&) {}

djinni::DataView WhiteboardImpl::sendAndReceiveDataview(const djinni::DataView& value) { return value; }

}  // namespace lx_whiteboard
