// An output view with guard bytes on both sides (and an optional shift off 2-byte alignment),
// to catch any write outside it.
#pragma once

#include <DataRef.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

class GuardedView {
public:
    static constexpr uint8_t kGuard = 0xA5;
    static constexpr size_t kPad = 32;

    explicit GuardedView(size_t size, size_t shift = 0)
        : _storage(size + 2 * kPad + shift, kGuard), _start(kPad + shift), _size(size) {}

    djinni::DataView view() { return {_storage.data() + _start, _size}; }
    const uint8_t* data() const { return _storage.data() + _start; }
    bool guardsIntact() const {
        for (size_t i = 0; i < _storage.size(); ++i)
            if ((i < _start || i >= _start + _size) && _storage[i] != kGuard) return false;
        return true;
    }

private:
    std::vector<uint8_t> _storage;
    size_t _start;
    size_t _size;
};
