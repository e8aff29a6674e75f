package com.kovadne.lumisonde.macos;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.atomic.AtomicReference;

/** Reads a thread's scheduling back from the kernel, and takes privilege away from one thread. */
final class QosProbe {
    static {
        System.load(System.getProperty("pellucast.testlib"));
    }

    static final int SCHED_OTHER = 0;
    static final int SCHED_BATCH = 3;
    static final int SCHED_IDLE = 5;

    private QosProbe() {}

    /** Takes CAP_SYS_NICE away from the calling thread only; returns 0 or the errno. */
    static native int dropSysNiceFromThisThread();

    record Sched(int tid, int policy, int nice) {
        /** The calling thread's own, from /proc/thread-self/stat. */
        static Sched ofThisThread() {
            return parse(Path.of("/proc/thread-self/stat"));
        }

        static Sched ofThread(int tid) {
            return parse(Path.of("/proc/self/task/" + tid + "/stat"));
        }

        boolean sameAs(int policy, int nice) {
            return this.policy == policy && this.nice == nice;
        }

        private static Sched parse(Path stat) {
            String text;
            try {
                text = Files.readString(stat);
            } catch (IOException e) {
                throw new UncheckedIOException(e);
            }
            // "tid (comm) state ..." where comm may hold spaces and parentheses; nice is field 19,
            // policy field 41 (proc(5)), counted from 1 with state as field 3.
            String[] after = text.substring(text.lastIndexOf(')') + 2).trim().split(" ");
            int tid = Integer.parseInt(text.substring(0, text.indexOf(' ')));
            return new Sched(tid, Integer.parseInt(after[41 - 3]), Integer.parseInt(after[19 - 3]));
        }
    }

    /** The soft RLIMIT_NICE of the process, from /proc/self/limits. */
    static long niceLimit() throws IOException {
        for (String line : Files.readAllLines(Path.of("/proc/self/limits"))) {
            if (line.startsWith("Max nice priority")) {
                return Long.parseLong(line.substring("Max nice priority".length()).trim().split("\\s+")[0]);
            }
        }
        throw new IllegalStateException("no nice limit in /proc/self/limits");
    }

    interface Body {
        void run() throws Exception;
    }

    /** Runs {@code body} on a new Java thread and rethrows whatever it threw. */
    static void onFreshThread(Body body) throws Exception {
        AtomicReference<Throwable> thrown = new AtomicReference<>();
        Thread t = new Thread(() -> {
            try {
                body.run();
            } catch (Throwable e) {
                thrown.set(e);
            }
        }, "qos-test");
        t.start();
        t.join();
        Throwable e = thrown.get();
        if (e instanceof Exception ex) throw ex;
        if (e instanceof Error err) throw err;
    }
}
