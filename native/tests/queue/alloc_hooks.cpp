#include "alloc_hooks.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

extern "C" void* __real_malloc(std::size_t size);

namespace {
thread_local std::uint64_t tAllocations = 0;
thread_local bool tFailMalloc = false;
thread_local bool tFailNew = false;
std::atomic<std::int64_t> gLive{0};
}  // namespace

extern "C" void* __wrap_malloc(std::size_t size) {
    if (tFailMalloc) {
        return nullptr;
    }
    ++tAllocations;
    return __real_malloc(size);
}

__attribute__((visibility("default"))) void* operator new(std::size_t size) {
    if (tFailNew) {
        throw std::bad_alloc();
    }
    ++tAllocations;
    void* p = __real_malloc(size == 0 ? 1 : size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    gLive.fetch_add(1, std::memory_order_relaxed);
    return p;
}

__attribute__((visibility("default"))) void operator delete(void* p) noexcept {
    if (p != nullptr) {
        gLive.fetch_sub(1, std::memory_order_relaxed);
        std::free(p);
    }
}

__attribute__((visibility("default"))) void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace alloc_hooks {
std::uint64_t allocations() { return tAllocations; }
std::int64_t liveObjects() { return gLive.load(); }
void setFailMalloc(bool fail) { tFailMalloc = fail; }
void setFailNew(bool fail) { tFailNew = fail; }
}  // namespace alloc_hooks
