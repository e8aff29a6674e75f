// Direct java.nio.ByteBuffer memory seen from native code.
#pragma once

#include <jni.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace djinni {

// A non-owning view: start and length. Valid only while Java keeps the buffer reachable.
struct DataView {
    uint8_t* buf = nullptr;
    size_t len = 0;

    DataView() = default;
    DataView(uint8_t* b, size_t l) : buf(b), len(l) {}
    uint8_t* data() const { return buf; }
    size_t size() const { return len; }
};

// A shared handle to the memory of a direct ByteBuffer; copies share the buffer. The Java
// buffer (and so its memory) stays alive until the last copy is destroyed.
class DataRef {
public:
    class Impl;

    DataRef() = default;
    explicit DataRef(size_t size);                   // new ByteBuffer.allocateDirect(size)
    DataRef(const void* data, size_t size);          // a direct buffer holding a copy
    explicit DataRef(std::vector<uint8_t>&& storage);  // wraps the storage, no copy
    explicit DataRef(std::string&& storage);           // wraps the storage, no copy
    explicit DataRef(std::shared_ptr<Impl> impl) : _impl(std::move(impl)) {}

    const uint8_t* buf() const;
    size_t len() const;
    uint8_t* mutableBuf();  // null for a read-only buffer
    jobject platformObj() const;  // the Java ByteBuffer (a global reference)

    explicit operator bool() const { return _impl != nullptr; }

private:
    std::shared_ptr<Impl> _impl;
};

// How many natively made buffers still hold native storage that Java has not freed yet
// (DataRefHelper.nativeDestroy frees it once the Java buffer is collected).
size_t dataRefStorageCount() noexcept;

}  // namespace djinni
