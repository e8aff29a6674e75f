// The FFT crate under nnnoiseless keeps its per-thread plan cache in cells it leaks on purpose
// (generic_singleton's thread-local map, Box::leak): a one-time allocation per thread and FFT
// type, not a per-frame leak. LeakSanitizer reads these suppressions at start-up.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
    return "leak:generic_singleton::thread_local_static_anymap\n";
}
