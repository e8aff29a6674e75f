// Test helper: takes CAP_SYS_NICE away from the calling thread, so that a test running as root
// sees what an unprivileged thread sees. Capabilities belong to each thread on Linux, so the rest
// of the process keeps its own.
#pragma once

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace pellucast_test {

// Returns 0 or the errno of the failure.
inline int dropSysNiceFromThisThread() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};  // pid 0: the calling thread
    __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, data) != 0) return errno;
    data[CAP_TO_INDEX(CAP_SYS_NICE)].effective &= ~CAP_TO_MASK(CAP_SYS_NICE);
    if (syscall(SYS_capset, &header, data) != 0) return errno;
    return 0;
}

}  // namespace pellucast_test
