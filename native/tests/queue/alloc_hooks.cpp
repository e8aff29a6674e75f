/*
 * Counts allocations, frees and mutex locks per thread and makes allocations fail on request, by
 * standing in front of the real functions. The counters and failure switches are thread_local, so
 * a test reads and sets only its own thread's; the live object count is one atomic shared by all
 * threads, since an object may be deleted on another thread. A call refused by a switch is not
 * counted.
 */
#include "alloc_hooks.hpp"

#include <atomic>
#include <pthread.h>

#include <cstdlib>
#include <new>

extern "C" void* __real_malloc(std::size_t size);
extern "C" void __real_free(void* p);
extern "C" int __real_pthread_mutex_lock(pthread_mutex_t* mutex);

namespace {
thread_local std::uint64_t tAllocations = 0;
thread_local std::uint64_t tFrees = 0;
thread_local std::uint64_t tMutexLocks = 0;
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

extern "C" void __wrap_free(void* p) {
    if (p != nullptr) {
        ++tFrees;
    }
    __real_free(p);
}

extern "C" int __wrap_pthread_mutex_lock(pthread_mutex_t* mutex) {
    ++tMutexLocks;
    return __real_pthread_mutex_lock(mutex);
}

__attribute__((visibility("default"))) void* operator new(std::size_t size) {
    if (tFailNew) {
        throw std::bad_alloc();
    }
    ++tAllocations;
    // Calling the real malloc directly avoids a second count and the malloc failure switch. Size 0
    // becomes 1 because malloc(0) may return null, which would look like exhaustion.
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
        std::free(p);  // counted by __wrap_free
    }
}

__attribute__((visibility("default"))) void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace alloc_hooks {
std::uint64_t allocations() { return tAllocations; }
std::uint64_t frees() { return tFrees; }
std::uint64_t mutexLocks() { return tMutexLocks; }
std::int64_t liveObjects() { return gLive.load(); }
void setFailMalloc(bool fail) { tFailMalloc = fail; }
void setFailNew(bool fail) { tFailNew = fail; }
}  // namespace alloc_hooks
