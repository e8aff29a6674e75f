package com.kovadne.lumisonde.macos;

import static com.kovadne.lumisonde.macos.QosProbe.SCHED_BATCH;
import static com.kovadne.lumisonde.macos.QosProbe.SCHED_IDLE;
import static com.kovadne.lumisonde.macos.QosProbe.SCHED_OTHER;
import static com.kovadne.lumisonde.macos.QosProbe.onFreshThread;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kovadne.lumisonde.macos.QosProbe.Sched;
import com.snapchat.djinni.Outcome;
import java.lang.reflect.Method;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.Test;

class JniMacosThreadUtilsTest {
    private static final Outcome<Byte, Integer> SUCCESS = Outcome.fromResult((byte) 0);
    private static final int EPERM = 1;
    private static final int EACCES = 13;
    // Raising a thread's priority, or leaving SCHED_IDLE, is refused without it.
    private static final String NEEDS_PRIVILEGE = " needs CAP_SYS_NICE: run the tests as root (scripts/test)";

    /** What each class becomes on Linux: a policy and a nice value. */
    private record Mapping(JniQosClass qosClass, int policy, int nice) {}

    private static final Mapping[] MAPPINGS = {
        new Mapping(JniQosClass.USER_INTERACTIVE, SCHED_OTHER, -10),
        new Mapping(JniQosClass.USER_INITIATED, SCHED_OTHER, -5),
        new Mapping(JniQosClass.DEFAULT, SCHED_OTHER, 0),
        new Mapping(JniQosClass.UTILITY, SCHED_BATCH, 5),
        new Mapping(JniQosClass.BACKGROUND, SCHED_IDLE, 19),
        new Mapping(JniQosClass.UNSPECIFIED, SCHED_OTHER, 0),
    };

    @Test
    void eachClassSetsTheCallingThreadAndSucceedsWithByteZero() throws Exception {
        assertEquals(JniQosClass.values().length, MAPPINGS.length);
        for (Mapping m : MAPPINGS) {
            onFreshThread(() -> {
                // Start elsewhere, so that a call that changes nothing cannot pass.
                JniQosClass earlier =
                        m.qosClass == JniQosClass.BACKGROUND ? JniQosClass.USER_INTERACTIVE : JniQosClass.BACKGROUND;
                assertEquals(SUCCESS, JniMacosThreadUtils.setQos(earlier), "setting " + earlier + NEEDS_PRIVILEGE);

                Outcome<Byte, Integer> outcome = JniMacosThreadUtils.setQos(m.qosClass);
                assertEquals(SUCCESS, outcome, "setting " + m.qosClass + " after " + earlier + NEEDS_PRIVILEGE);
                Sched now = Sched.ofThisThread();
                assertTrue(now.sameAs(m.policy, m.nice), m.qosClass + " gave " + now);
            });
        }
    }

    @Test
    void otherThreadsKeepTheirScheduling() throws Exception {
        Sched testThread = Sched.ofThisThread();
        CountDownLatch started = new CountDownLatch(1);
        CountDownLatch finish = new CountDownLatch(1);
        AtomicInteger bystanderTid = new AtomicInteger();
        Thread bystander = new Thread(() -> {
            bystanderTid.set(Sched.ofThisThread().tid());
            started.countDown();
            try {
                finish.await();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "qos-bystander");
        bystander.start();
        started.await();
        Sched bystanderBefore = Sched.ofThread(bystanderTid.get());
        try {
            JniQosClass[] classes = {JniQosClass.USER_INTERACTIVE, JniQosClass.UTILITY, JniQosClass.BACKGROUND};
            for (JniQosClass c : classes) {
                onFreshThread(() -> {
                    assertEquals(SUCCESS, JniMacosThreadUtils.setQos(c), "setting " + c + NEEDS_PRIVILEGE);
                    assertEquals(bystanderBefore, Sched.ofThread(bystanderTid.get()), "bystander after " + c);
                    assertEquals(testThread, Sched.ofThread(testThread.tid()), "test thread after " + c);
                });
            }
        } finally {
            finish.countDown();
            bystander.join();
        }
    }

    /** Going up, or out of SCHED_IDLE, without privilege is refused; the thread keeps its class. */
    @Test
    void refusalIsTheErrnoAndTheThreadKeepsItsClass() throws Exception {
        assertEquals(0, QosProbe.niceLimit(), "these cases need RLIMIT_NICE 0 (ulimit -e), the usual default");
        record Refusal(JniQosClass earlier, JniQosClass asked, int errno, int policy, int nice) {}
        Refusal[] refusals = {
            new Refusal(JniQosClass.DEFAULT, JniQosClass.USER_INTERACTIVE, EACCES, SCHED_OTHER, 0),
            new Refusal(JniQosClass.BACKGROUND, JniQosClass.DEFAULT, EPERM, SCHED_IDLE, 19),
            // The policy may change, the nice value may not: the policy must come back too.
            new Refusal(JniQosClass.UTILITY, JniQosClass.DEFAULT, EACCES, SCHED_BATCH, 5),
        };
        for (Refusal r : refusals) {
            onFreshThread(() -> {
                assertEquals(SUCCESS, JniMacosThreadUtils.setQos(r.earlier));
                assertEquals(0, QosProbe.dropSysNiceFromThisThread());
                Outcome<Byte, Integer> outcome = JniMacosThreadUtils.setQos(r.asked);
                assertEquals(Outcome.fromError(r.errno), outcome, r.earlier + " to " + r.asked);
                Sched now = Sched.ofThisThread();
                assertTrue(now.sameAs(r.policy, r.nice), r.earlier + " to " + r.asked + " left " + now);
            });
        }
    }

    @Test
    void nullClassRaisesAJavaError() {
        assertThrows(Error.class, () -> JniMacosThreadUtils.setQos(null));
    }

    @Test
    void proxyReleaseIsBoundThoughNoProxyIsMade() throws Exception {
        Method destroy = Class.forName("com.kovadne.lumisonde.macos.JniMacosThreadUtils$CppProxy")
                .getDeclaredMethod("nativeDestroy", long.class);
        destroy.setAccessible(true);
        destroy.invoke(null, 0L); // a 0 handle is nothing to release; an unbound native would throw
    }
}
