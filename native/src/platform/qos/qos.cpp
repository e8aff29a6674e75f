// Stand-in for macOS's pthread_set_qos_class_self_np over Linux scheduling.
//
// Linux has no quality-of-service classes. Each class becomes a scheduling policy and a nice value
// of the calling thread (on Linux both are per thread: sched_setscheduler(0, ...) and
// setpriority(PRIO_PROCESS, gettid(), ...) change the calling thread alone):
//
//   class             value  policy       nice
//   USER_INTERACTIVE  0x21   SCHED_OTHER  -10
//   USER_INITIATED    0x19   SCHED_OTHER   -5
//   DEFAULT           0x15   SCHED_OTHER    0
//   UTILITY           0x11   SCHED_BATCH    5
//   BACKGROUND        0x09   SCHED_IDLE    19
//   UNSPECIFIED       0x00   SCHED_OTHER    0   no class: the thread's ordinary scheduling
//
// A relative priority r (QOS_MIN_RELATIVE_PRIORITY to 0) adds -r to the nice value, at most 19.
//
// Without CAP_SYS_NICE the kernel lets a thread lower its nice value only as far as RLIMIT_NICE
// allows (EACCES), and leave SCHED_IDLE only under that same limit (EPERM). The limit is usually 0,
// so an unprivileged thread is refused the two user classes, and each step down is one-way. Those
// refusals are returned as the kernel gives them.
#include "platform/qos/qos.h"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

namespace {

struct Scheduling {
    int policy;
    int nice;
};

constexpr int kLowestNice = 19;

std::optional<Scheduling> schedulingOf(qos_class_t qosClass) {
    switch (qosClass) {
        case QOS_CLASS_USER_INTERACTIVE: return Scheduling{SCHED_OTHER, -10};
        case QOS_CLASS_USER_INITIATED: return Scheduling{SCHED_OTHER, -5};
        case QOS_CLASS_DEFAULT: return Scheduling{SCHED_OTHER, 0};
        case QOS_CLASS_UTILITY: return Scheduling{SCHED_BATCH, 5};
        case QOS_CLASS_BACKGROUND: return Scheduling{SCHED_IDLE, kLowestNice};
        case QOS_CLASS_UNSPECIFIED: return Scheduling{SCHED_OTHER, 0};
    }
    return std::nullopt;
}

}  // namespace

extern "C" int pthread_set_qos_class_self_np(qos_class_t qos_class, int relative_priority) {
    const auto target = schedulingOf(qos_class);
    if (!target || relative_priority > 0 || relative_priority < QOS_MIN_RELATIVE_PRIORITY) return EINVAL;
    const int nice = std::min(target->nice - relative_priority, kLowestNice);

    // Kept to undo the policy change if the nice value is refused.
    const int oldPolicy = sched_getscheduler(0);
    if (oldPolicy == -1) return errno;
    sched_param oldParam{};
    if (sched_getparam(0, &oldParam) != 0) return errno;

    // The policy goes first, so that a refusal to leave SCHED_IDLE comes before anything has
    // changed. A nice value is refused only on the way down, so the target is then not SCHED_IDLE
    // (whose nice value is the highest) and the old policy may be restored; only a thread that
    // was real-time before could be denied that without privilege. Dropping SCHED_RESET_ON_FORK
    // needs privilege as well, so the thread keeps the flag it has.
    const sched_param param{};  // sched_priority must be 0 for these policies
    if (sched_setscheduler(0, target->policy | (oldPolicy & SCHED_RESET_ON_FORK), &param) != 0) return errno;
    if (setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), nice) != 0) {
        const int refused = errno;
        sched_setscheduler(0, oldPolicy, &oldParam);
        return refused;
    }
    return 0;
}
