package com.kovadne.lumisonde;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Supplier;

/**
 * The call pattern of an application that shares objects between threads by mistake: in each
 * round, two threads call every object as fast as they can while one more thread closes them
 * all a few milliseconds in. Every call must complete, be refused as overlapping, or find the
 * object closed; nothing else may happen, and no thread may be left stuck.
 */
final class Overlap {
    static final String TWO_THREADS = "called from two threads at once";

    interface Call<T> {
        void run(T object) throws Exception;
    }

    static final class Subject<T extends AutoCloseable> {
        private final String name;
        private final Supplier<T> make;
        private final Call<T> first;
        private final Call<T> second;
        private final boolean mayOverlap;
        private final AtomicLong calls = new AtomicLong();
        private final AtomicLong refusals = new AtomicLong();

        private Subject(String name, Supplier<T> make, Call<T> first, Call<T> second, boolean mayOverlap) {
            this.name = name;
            this.make = make;
            this.first = first;
            this.second = second;
            this.mayOverlap = mayOverlap;
        }

        private void start(List<AutoCloseable> objects, List<Thread> threads, CountDownLatch go,
                List<Throwable> failures) {
            T object = make.get();
            objects.add(object);
            threads.add(worker(object, first, go, failures, name + " #1"));
            threads.add(worker(object, second, go, failures, name + " #2"));
        }

        private Thread worker(T object, Call<T> call, CountDownLatch go, List<Throwable> failures, String thread) {
            return new Thread(() -> {
                try {
                    go.await();
                    while (true) {
                        try {
                            call.run(object);
                            calls.incrementAndGet();
                        } catch (IllegalStateException e) {
                            String message = String.valueOf(e.getMessage());
                            if (message.equals(TWO_THREADS)) refusals.incrementAndGet();
                            else if (message.endsWith(" has been closed")) return;
                            else throw e;
                        }
                    }
                } catch (Throwable e) {
                    failures.add(new AssertionError(thread, e));
                }
            }, thread);
        }

        private void check() {
            System.out.println(name + ": " + calls + " calls, " + refusals + " refused");
            assertTrue(calls.get() > 0, name + ": no call completed");
            if (mayOverlap) assertEquals(0, refusals.get(), name + ": a call that may overlap was refused");
            else assertTrue(refusals.get() > 0, name + ": no overlapping call was refused");
        }
    }

    /** Both threads make {@code call}; an overlapping one must be refused. */
    static <T extends AutoCloseable> Subject<T> exclusive(String name, Supplier<T> make, Call<T> call) {
        return new Subject<>(name, make, call, call, false);
    }

    /** The threads make {@code first} and {@code second}, which may overlap: none is refused. */
    static <T extends AutoCloseable> Subject<T> overlapping(String name, Supplier<T> make, Call<T> first,
            Call<T> second) {
        return new Subject<>(name, make, first, second, true);
    }

    /** Rounds of fresh objects until {@code millis} have passed, then the checks of each subject. */
    static void run(long millis, List<Subject<?>> subjects) throws InterruptedException {
        List<Throwable> failures = Collections.synchronizedList(new ArrayList<>());
        long end = System.nanoTime() + millis * 1_000_000;
        int rounds = 0;
        do {
            round(subjects, failures);
            rounds++;
        } while (failures.isEmpty() && System.nanoTime() < end);
        if (!failures.isEmpty()) {
            AssertionError e = new AssertionError("round " + rounds + ": " + failures.size() + " thread(s) failed");
            failures.forEach(e::addSuppressed);
            throw e;
        }
        System.out.println(rounds + " rounds");
        for (Subject<?> s : subjects) s.check();
    }

    private static void round(List<Subject<?>> subjects, List<Throwable> failures) throws InterruptedException {
        CountDownLatch go = new CountDownLatch(1);
        List<AutoCloseable> objects = new ArrayList<>();
        List<Thread> threads = new ArrayList<>();
        for (Subject<?> s : subjects) s.start(objects, threads, go, failures);
        threads.add(new Thread(() -> {
            try {
                go.await();
                Thread.sleep(ThreadLocalRandom.current().nextInt(1, 8));
                Collections.shuffle(objects);
                for (AutoCloseable o : objects) o.close();
            } catch (Throwable e) {
                failures.add(new AssertionError("closer", e));
            }
        }, "closer"));
        for (Thread t : threads) t.start();
        go.countDown();
        for (Thread t : threads) {
            t.join(10_000);
            if (t.isAlive()) fail(t.getName() + " is stuck: " + List.of(t.getStackTrace()));
        }
    }

    private Overlap() {}
}
