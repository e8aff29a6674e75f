// A JVM agent for running the Java tests against the AddressSanitizer build. The test JVM
// needs libasan preloaded (LD_PRELOAD), but the tools it starts (pactl, pulseaudio, sox) must
// not run under it. Agent_OnLoad runs before any Java code reads the environment, so moving
// the variable aside here keeps it out of every child process; a test that starts a child JVM
// on the same build puts it back from PELLUCAST_ASAN_PRELOAD.
#include <stdlib.h>

__attribute__((visibility("default"))) int Agent_OnLoad(void* vm, char* options, void* reserved) {
    (void)vm;
    (void)options;
    (void)reserved;
    const char* preload = getenv("LD_PRELOAD");
    if (preload) {
        setenv("PELLUCAST_ASAN_PRELOAD", preload, 1);
        unsetenv("LD_PRELOAD");
    }
    return 0;
}
