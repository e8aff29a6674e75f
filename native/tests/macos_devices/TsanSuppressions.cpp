// libpulse is not built with ThreadSanitizer: it hands work between its main-loop thread and
// its callers through its own atomics, which the sanitizer cannot see, so it reports races
// inside libpulse (for example on a pa_mutex made by one thread and locked by the other).
// Our own code's races are still reported: no frame of it matches these patterns.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "race:libpulse.so\n"
           "race:libpulsecommon\n";
}
