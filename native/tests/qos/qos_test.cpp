// The scheduling-class stand-in and MacosThreadUtils::setQos, read back from the kernel. Every case
// runs on a fresh thread, since the classes change the calling thread and moving down is one-way
// without privilege.
#include "macos/MacosThreadUtils.hpp"
#include "platform/qos/qos.h"
#include "qos_privilege.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <ostream>
#include <thread>

namespace {

// Equality covers both fields, so nice 5 under SCHED_OTHER does not pass for nice 5 under
// SCHED_BATCH.
struct Sched {
    int policy;
    int nice;
    bool operator==(const Sched&) const = default;
};

// GoogleTest picks this up to print both values when a comparison of two Sched fails.
std::ostream& operator<<(std::ostream& os, const Sched& s) {
    return os << "{policy " << s.policy << ", nice " << s.nice << "}";
}

Sched schedOf(pid_t tid) {
    // getpriority may return -1 as a real nice value, so only errno, cleared beforehand, tells a
    // failure from a result.
    errno = 0;
    // On Linux PRIO_PROCESS with a thread id reads that one thread's nice value, not one for the
    // whole process.
    const int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
    EXPECT_EQ(errno, 0);
    // The kernel may report SCHED_RESET_ON_FORK as an extra bit in the policy; it is masked off so
    // that the plain SCHED_ constants compare equal.
    return {sched_getscheduler(tid) & ~SCHED_RESET_ON_FORK, nice};
}

Sched mySched() { return schedOf(gettid()); }

// Joins before returning, so a body may capture the caller's locals by reference and cases run one
// after another. A failed ASSERT_ inside a body leaves only that body, and the caller's loop goes
// on with its next case.
template <class F>
void onFreshThread(F&& body) {
    std::thread(std::forward<F>(body)).join();
}

// The thread may not rely on CAP_SYS_NICE, and RLIMIT_NICE 0 lets it lower no nice value.
void becomeUnprivileged() {
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NICE, &limit), 0);
    // Only the soft limit is lowered, and it applies to the whole process. The capability dropped
    // next belongs to this thread alone, so threads started later from the main thread still
    // inherit its own CAP_SYS_NICE.
    limit.rlim_cur = 0;
    ASSERT_EQ(setrlimit(RLIMIT_NICE, &limit), 0);
    ASSERT_EQ(pellucast_test::dropSysNiceFromThisThread(), 0);
}

// The user classes need CAP_SYS_NICE, or RLIMIT_NICE of 30 or more; the test command runs as root.
bool mayRaisePriority() {
    std::ifstream status("/proc/thread-self/status");
    for (std::string line; std::getline(status, line);) {
        // CapEff is a hexadecimal mask with one bit per capability. CAP_SYS_NICE is bit 23, so a
        // mask of 800000 shifted right by 23 leaves 1.
        if (line.rfind("CapEff:", 0) == 0 && (std::stoull(line.substr(7), nullptr, 16) >> CAP_SYS_NICE & 1)) {
            return true;
        }
    }
    rlimit limit{};
    // The lowest nice value the limit permits is 20 minus the limit: 30 allows -10, which is what
    // QOS_CLASS_USER_INTERACTIVE needs.
    return getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur >= 30;
}

class QosPrivileged : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so missing privilege shows up
        // as a failure with this message and not as a skipped test.
        ASSERT_TRUE(mayRaisePriority()) << "these tests set the user classes, which needs CAP_SYS_NICE: run them "
                                           "as root (scripts/test)";
    }
};

using QosStandIn = QosPrivileged;
using SetQos = QosPrivileged;

constexpr Sched kOrdinary{SCHED_OTHER, 0};

TEST_F(QosStandIn, EachClassSetsItsPolicyAndNiceValue) {
    // The nice value is the class's own value minus the relative priority, capped at 19.
    // QOS_CLASS_DEFAULT with -3 gives 0 + 3 = 3; with the minimum of -15,
    // QOS_CLASS_USER_INTERACTIVE gives -10 + 15 = 5, and QOS_CLASS_UTILITY would reach 20 and
    // stops at 19.
    struct Case {
        qos_class_t qosClass;
        int relativePriority;
        Sched expected;
    } cases[] = {
        {QOS_CLASS_USER_INTERACTIVE, 0, {SCHED_OTHER, -10}},
        {QOS_CLASS_USER_INITIATED, 0, {SCHED_OTHER, -5}},
        {QOS_CLASS_DEFAULT, 0, {SCHED_OTHER, 0}},
        {QOS_CLASS_UTILITY, 0, {SCHED_BATCH, 5}},
        {QOS_CLASS_BACKGROUND, 0, {SCHED_IDLE, 19}},
        {QOS_CLASS_UNSPECIFIED, 0, {SCHED_OTHER, 0}},
        // A relative priority lowers the thread within its class, never past nice 19.
        {QOS_CLASS_USER_INTERACTIVE, QOS_MIN_RELATIVE_PRIORITY, {SCHED_OTHER, 5}},
        {QOS_CLASS_DEFAULT, -3, {SCHED_OTHER, 3}},
        {QOS_CLASS_UTILITY, QOS_MIN_RELATIVE_PRIORITY, {SCHED_BATCH, 19}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "class 0x" << std::hex << c.qosClass << std::dec << " relative "
                                        << c.relativePriority);
        onFreshThread([&] {
            // From somewhere else first, so that a call that changes nothing cannot pass.
            ASSERT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_USER_INITIATED, -1), 0);
            // The starting point is -5 + 1 = -4, a nice value that no row expects.
            ASSERT_EQ(mySched(), (Sched{SCHED_OTHER, -4}));
            EXPECT_EQ(pthread_set_qos_class_self_np(c.qosClass, c.relativePriority), 0);
            EXPECT_EQ(mySched(), c.expected);
        });
    }
}

TEST_F(QosStandIn, UnknownClassOrRelativePriorityIsEinvalAndChangesNothing) {
    struct Case {
        // Held as a plain number so that rows can name values that are no class; the cast happens
        // at the call.
        unsigned qosClass;
        int relativePriority;
    } cases[] = {
        {0x22, 0}, {0x01, 0}, {0x20, 0}, {0xFFFFFFFFu, 0},
        {QOS_CLASS_DEFAULT, 1}, {QOS_CLASS_DEFAULT, QOS_MIN_RELATIVE_PRIORITY - 1}, {QOS_CLASS_BACKGROUND, -1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "class 0x" << std::hex << c.qosClass << std::dec << " relative "
                                        << c.relativePriority);
        onFreshThread([&] {
            // Starts from a class that differs from an ordinary thread in both policy and nice
            // value, so a rejected call that reset either one would be noticed.
            ASSERT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, 0), 0);
            EXPECT_EQ(pthread_set_qos_class_self_np(static_cast<qos_class_t>(c.qosClass), c.relativePriority),
                      EINVAL);
            EXPECT_EQ(mySched(), (Sched{SCHED_BATCH, 5}));
        });
    }
}

TEST_F(QosStandIn, ChangesTheCallingThreadOnly) {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    pid_t bystanderTid = 0;
    // The bystander publishes its thread id under the lock, then stays parked until done is set.
    // It has to stay alive, because its id is read from the kernel throughout the loop below.
    std::thread bystander([&] {
        std::unique_lock lock(m);
        bystanderTid = gettid();
        cv.notify_all();
        cv.wait(lock, [&] { return done; });
    });
    {
        std::unique_lock lock(m);
        // The predicate also covers a bystander that has already notified before this wait begins.
        cv.wait(lock, [&] { return bystanderTid != 0; });
    }
    const Sched mainBefore = mySched();
    const Sched bystanderBefore = schedOf(bystanderTid);

    for (qos_class_t qosClass : {QOS_CLASS_USER_INTERACTIVE, QOS_CLASS_UTILITY, QOS_CLASS_BACKGROUND}) {
        onFreshThread([&] {
            ASSERT_EQ(pthread_set_qos_class_self_np(qosClass, 0), 0);
            // Shows that the call took effect; otherwise the two checks after it would hold
            // trivially.
            EXPECT_NE(mySched(), mainBefore);
            // On Linux the main thread's id equals the process id.
            EXPECT_EQ(schedOf(getpid()), mainBefore) << "the process's main thread changed";
            EXPECT_EQ(schedOf(bystanderTid), bystanderBefore) << "another thread changed";
        });
    }

    {
        // Set under the mutex so that the change cannot fall between the bystander's check of done
        // and its going to sleep, which would leave the join below waiting forever.
        std::lock_guard lock(m);
        done = true;
    }
    cv.notify_all();
    bystander.join();
}

// Going down is allowed to anyone; going up, or out of SCHED_IDLE, is refused with the kernel's
// errno and leaves the earlier class in place.
TEST_F(QosStandIn, UnprivilegedThreadGetsTheRefusalAndKeepsItsClass) {
    // The errno shows which step was refused: EPERM comes from changing the policy away from
    // SCHED_IDLE, EACCES from lowering the nice value. The last row moves from nice -10 to 0,
    // which raises the nice value and so needs no privilege.
    struct Case {
        qos_class_t earlier;
        qos_class_t asked;
        int expectedStatus;
        Sched expected;
    } cases[] = {
        {QOS_CLASS_DEFAULT, QOS_CLASS_USER_INTERACTIVE, EACCES, kOrdinary},
        {QOS_CLASS_DEFAULT, QOS_CLASS_USER_INITIATED, EACCES, kOrdinary},
        {QOS_CLASS_BACKGROUND, QOS_CLASS_DEFAULT, EPERM, {SCHED_IDLE, 19}},
        {QOS_CLASS_BACKGROUND, QOS_CLASS_UTILITY, EPERM, {SCHED_IDLE, 19}},
        // The policy (SCHED_BATCH to SCHED_OTHER) is allowed, the nice value (5 to 0) is not:
        // the policy change must be undone.
        {QOS_CLASS_UTILITY, QOS_CLASS_DEFAULT, EACCES, {SCHED_BATCH, 5}},
        {QOS_CLASS_UTILITY, QOS_CLASS_UNSPECIFIED, EACCES, {SCHED_BATCH, 5}},
        {QOS_CLASS_DEFAULT, QOS_CLASS_UTILITY, 0, {SCHED_BATCH, 5}},
        {QOS_CLASS_UTILITY, QOS_CLASS_BACKGROUND, 0, {SCHED_IDLE, 19}},
        {QOS_CLASS_USER_INTERACTIVE, QOS_CLASS_DEFAULT, 0, kOrdinary},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "from 0x" << std::hex << c.earlier << " to 0x" << c.asked);
        onFreshThread([&] {
            // The earlier class is set while the thread still has its privilege, since the row
            // starting at QOS_CLASS_USER_INTERACTIVE needs it.
            ASSERT_EQ(pthread_set_qos_class_self_np(c.earlier, 0), 0);
            becomeUnprivileged();
            EXPECT_EQ(pthread_set_qos_class_self_np(c.asked, 0), c.expectedStatus);
            EXPECT_EQ(mySched(), c.expected);
        });
    }
}

TEST_F(SetQos, SuccessIsExactlyZeroForEveryClass) {
    using lx_macos::QosClass;
    struct Case {
        QosClass qosClass;
        Sched expected;
    } cases[] = {
        {QosClass::USER_INTERACTIVE, {SCHED_OTHER, -10}},
        {QosClass::USER_INITIATED, {SCHED_OTHER, -5}},
        {QosClass::DEFAULT, {SCHED_OTHER, 0}},
        {QosClass::UTILITY, {SCHED_BATCH, 5}},
        {QosClass::BACKGROUND, {SCHED_IDLE, 19}},
        {QosClass::UNSPECIFIED, {SCHED_OTHER, 0}},
        // Outside the enumeration: taken as USER_INTERACTIVE.
        {static_cast<QosClass>(6), {SCHED_OTHER, -10}},
        {static_cast<QosClass>(-1), {SCHED_OTHER, -10}},
        {static_cast<QosClass>(0x15), {SCHED_OTHER, -10}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "QosClass " << static_cast<int>(c.qosClass));
        onFreshThread([&] {
            // Gives SCHED_BATCH with nice 5 + 2 = 7, which no row expects. Even the UTILITY row
            // must therefore change something, and the old relative priority must not carry over.
            ASSERT_EQ(pthread_set_qos_class_self_np(QOS_CLASS_UTILITY, -2), 0);
            const auto outcome = lx_macos::MacosThreadUtils::setQos(c.qosClass);
            // Fatal, because the outcome is dereferenced on the next line and holds no value after
            // an error.
            ASSERT_TRUE(outcome.has_value()) << "error " << outcome.error();
            EXPECT_EQ(*outcome, 0);
            EXPECT_EQ(mySched(), c.expected);
        });
    }
}

TEST_F(SetQos, RefusalComesBackAsTheErrorUnchanged) {
    onFreshThread([] {
        ASSERT_EQ(lx_macos::MacosThreadUtils::setQos(lx_macos::QosClass::BACKGROUND).value(), 0);
        becomeUnprivileged();
        const auto outcome = lx_macos::MacosThreadUtils::setQos(lx_macos::QosClass::USER_INTERACTIVE);
        ASSERT_FALSE(outcome.has_value());
        // EPERM and not EACCES, because the thread starts in SCHED_IDLE and the policy change is
        // what gets refused.
        EXPECT_EQ(outcome.error(), EPERM);
        EXPECT_EQ(mySched(), (Sched{SCHED_IDLE, 19}));
    });
}

}  // namespace
