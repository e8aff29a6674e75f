// Allocation counting for the whole process, the libraries' calls included: this program's own
// malloc family over glibc's, counting per thread. Include it in one source file of a test
// program. Left out under the sanitizers, which bring their own malloc:
// PELLUCAST_COUNTS_ALLOCATIONS says which.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PELLUCAST_COUNTS_ALLOCATIONS 0
#else
#define PELLUCAST_COUNTS_ALLOCATIONS 1
extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
}
namespace counting_malloc {
inline thread_local uint64_t t_allocations = 0;
}
extern "C" void* malloc(size_t n) {
    ++counting_malloc::t_allocations;
    return __libc_malloc(n);
}
extern "C" void* calloc(size_t n, size_t size) {
    ++counting_malloc::t_allocations;
    return __libc_calloc(n, size);
}
extern "C" void* realloc(void* p, size_t n) {
    ++counting_malloc::t_allocations;
    return __libc_realloc(p, n);
}
#endif

namespace counting_malloc {
// The calling thread's malloc, calloc and realloc calls so far (0 where not counted).
inline uint64_t allocations() {
#if PELLUCAST_COUNTS_ALLOCATIONS
    return t_allocations;
#else
    return 0;
#endif
}
}  // namespace counting_malloc
