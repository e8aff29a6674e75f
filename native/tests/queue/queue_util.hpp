#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "rtaudio/AudioQueue.hpp"

// A buffer that carries a sequence number in its first four bytes, padded to `size` bytes.
inline std::vector<uint8_t> packet(uint32_t seq, std::size_t size = 4) {
    std::vector<uint8_t> data(size < 4 ? 4 : size, 0xA5);
    std::memcpy(data.data(), &seq, 4);
    return data;
}

inline uint32_t seqOf(const SampleBuf& buf) {
    uint32_t seq = 0;
    std::memcpy(&seq, buf.data.data(), 4);
    return seq;
}

inline std::unique_ptr<SampleBuf> pop(const AudioQueue& q) { return std::unique_ptr<SampleBuf>(q.tryPop()); }
