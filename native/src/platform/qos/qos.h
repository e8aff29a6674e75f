// The macOS thread quality-of-service call, as <pthread/qos.h> declares it. On macOS this is the
// system header; elsewhere it is our stand-in over Linux scheduling (qos.cpp).
#pragma once

#if defined(__APPLE__)
#include <pthread/qos.h>
#else

// The class values are macOS's own: callers pass them through unchanged.
enum qos_class_t : unsigned int {
    QOS_CLASS_USER_INTERACTIVE = 0x21,
    QOS_CLASS_USER_INITIATED = 0x19,
    QOS_CLASS_DEFAULT = 0x15,
    QOS_CLASS_UTILITY = 0x11,
    QOS_CLASS_BACKGROUND = 0x09,
    QOS_CLASS_UNSPECIFIED = 0x00,
};

#define QOS_MIN_RELATIVE_PRIORITY (-15)

extern "C" {

// Sets the scheduling of the calling thread only, never of the rest of the process.
// relative_priority lowers the thread within its class: 0 (the class itself) down to
// QOS_MIN_RELATIVE_PRIORITY. Returns 0, EINVAL for an unknown class or a relative priority out of
// range, or the errno with which the kernel refused the change; a refused call leaves the thread
// as it was.
int pthread_set_qos_class_self_np(qos_class_t qos_class, int relative_priority);

}  // extern "C"

#endif
