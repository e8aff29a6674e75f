#pragma once

// Allocation hooks of the queue and output stream test programs: the global operator new is
// replaced and malloc, free and pthread_mutex_lock are wrapped at link time
// (-Wl,--wrap=malloc,--wrap=free,--wrap=pthread_mutex_lock), so a test can count what one thread
// allocates, frees and locks, and make an allocation fail on demand.

#include <cstdint>

namespace alloc_hooks {

// operator new and malloc calls made by the calling thread so far.
std::uint64_t allocations();

// operator delete and free calls (of a non-null pointer) made by the calling thread so far.
std::uint64_t frees();

// pthread_mutex_lock calls made by the calling thread so far (std::mutex goes through it).
std::uint64_t mutexLocks();

// operator new allocations not yet deleted, all threads together.
std::int64_t liveObjects();

// While set, the calling thread's malloc calls return null (operator new is not affected).
void setFailMalloc(bool fail);

// While set, the calling thread's operator new throws std::bad_alloc.
void setFailNew(bool fail);

}  // namespace alloc_hooks
