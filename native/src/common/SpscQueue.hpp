// moodycamel's lock-free single-producer, single-consumer queue, with what GCC's ThreadSanitizer
// needs to see its hand-overs. Include this instead of <readerwriterqueue/readerwriterqueue.h>.
//
// A queue made with a capacity never allocates in try_enqueue (it refuses when full) nor in
// try_dequeue, peek or pop: both ends are safe on real-time threads.
#pragma once

// GCC has no __has_feature, so under GCC's ThreadSanitizer the queue header neither annotates its
// fence-based hand-over nor disables instrumentation, and TSan, which does not model fences,
// would report every hand-over as a race. Give it the annotations it uses under clang.
#if defined(__SANITIZE_THREAD__) && !defined(AE_TSAN_ANNOTATE_RELEASE)
extern "C" void AnnotateHappensBefore(const char*, int, void*);
extern "C" void AnnotateHappensAfter(const char*, int, void*);
namespace moodycamel {
inline int ae_tsan_global;
}
#define AE_TSAN_ANNOTATE_RELEASE() \
    AnnotateHappensBefore(__FILE__, __LINE__, static_cast<void*>(&::moodycamel::ae_tsan_global))
#define AE_TSAN_ANNOTATE_ACQUIRE() \
    AnnotateHappensAfter(__FILE__, __LINE__, static_cast<void*>(&::moodycamel::ae_tsan_global))
#endif
#include <readerwriterqueue/readerwriterqueue.h>
