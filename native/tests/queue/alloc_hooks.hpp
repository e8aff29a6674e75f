#pragma once

// Allocation hooks of the queue test program: the global operator new is replaced and malloc is
// wrapped at link time (-Wl,--wrap=malloc), so a test can count what one thread allocates and make
// an allocation fail on demand.

#include <cstdint>

namespace alloc_hooks {

// operator new and malloc calls made by the calling thread so far.
std::uint64_t allocations();

// operator new allocations not yet deleted, all threads together.
std::int64_t liveObjects();

// While set, the calling thread's malloc calls return null (operator new is not affected).
void setFailMalloc(bool fail);

// While set, the calling thread's operator new throws std::bad_alloc.
void setFailNew(bool fail);

}  // namespace alloc_hooks
