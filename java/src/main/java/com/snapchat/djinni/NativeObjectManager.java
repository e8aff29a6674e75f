package com.snapchat.djinni;

import java.lang.ref.Cleaner;
import java.lang.ref.Reference;
import java.lang.reflect.Method;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.LongConsumer;

/**
 * Releases native objects owned by Java objects: explicitly through {@link Handle#close()}, or by
 * a {@link Cleaner} once the owner becomes unreachable. The release runs the owner's release
 * function (its class's static {@code nativeDestroy(long)}), exactly once.
 */
public final class NativeObjectManager {
    private static final Cleaner CLEANER = Cleaner.create(r -> {
        Thread t = new Thread(r, "pellucast-native-cleaner");
        t.setDaemon(true);
        return t;
    });

    // For callers that name the class rather than hand in the function: found once per class.
    private static final ClassValue<LongConsumer> DESTROY = new ClassValue<>() {
        @Override
        protected LongConsumer computeValue(Class<?> cls) {
            Method m;
            try {
                m = cls.getDeclaredMethod("nativeDestroy", long.class);
                m.setAccessible(true);
            } catch (NoSuchMethodException e) {
                throw new IllegalArgumentException(cls.getName() + " has no static nativeDestroy(long)", e);
            }
            return nativeRef -> {
                try {
                    m.invoke(null, nativeRef);
                } catch (ReflectiveOperationException e) {
                    throw new IllegalStateException("nativeDestroy failed", e);
                }
            };
        }
    };

    private static final ClassValue<AtomicLong> RELEASED = new ClassValue<>() {
        @Override
        protected AtomicLong computeValue(Class<?> cls) {
            return new AtomicLong();
        }
    };

    private NativeObjectManager() {}

    /**
     * A proxy that hands its handle to another proxy's call: a native operation that takes a
     * native object as an argument holds that object's handle open for the call, so that a
     * concurrent {@code close()} cannot release it underneath.
     */
    public interface HandleOwner {
        /** {@return the handle guarding this proxy's native object} */
        Handle nativeHandle();
    }

    /**
     * How many native objects registered with {@code cls} have been released so far, explicitly
     * or by the cleaner: a release function that returned. A proxy registered with its release
     * function counts under its own class.
     *
     * @param cls the class given at registration, or the proxy's class
     * @return the number of releases so far
     */
    public static long releasedCount(Class<?> cls) {
        return RELEASED.get(cls).get();
    }

    /**
     * Calls {@code cls.nativeDestroy(nativeRef)} once {@code obj} is unreachable.
     *
     * @param obj the Java owner of the native object
     * @param cls the class declaring the static {@code nativeDestroy(long)}
     * @param nativeRef the native reference, not 0
     */
    public static void register(Object obj, Class<?> cls, long nativeRef) {
        manage(obj, cls, nativeRef);
    }

    /**
     * Like {@link #register}, and returns a handle that can also release it explicitly.
     *
     * @param obj the Java owner of the native object
     * @param cls the class declaring the static {@code nativeDestroy(long)}
     * @param nativeRef the native reference, not 0
     * @return the handle guarding {@code nativeRef}
     */
    public static Handle manage(Object obj, Class<?> cls, long nativeRef) {
        if (nativeRef == 0) throw new IllegalArgumentException("nativeRef is 0");
        return manage(obj, DESTROY.get(cls), RELEASED.get(cls), nativeRef);
    }

    /**
     * Like {@link #manage(Object, Class, long)} with the release function itself, as a proxy
     * passes it: {@code manage(this, CppProxy::nativeDestroy, nativeRef)}. No reflection, and
     * the releases count under {@code obj}'s class.
     *
     * @param obj the Java owner of the native object (the proxy)
     * @param destroy releases the native object; called exactly once
     * @param nativeRef the native reference, not 0
     * @return the handle guarding {@code nativeRef}
     */
    public static Handle manage(Object obj, LongConsumer destroy, long nativeRef) {
        if (nativeRef == 0) throw new IllegalArgumentException("nativeRef is 0");
        return manage(obj, destroy, RELEASED.get(obj.getClass()), nativeRef);
    }

    private static Handle manage(Object obj, LongConsumer destroy, AtomicLong released, long nativeRef) {
        Handle handle = new Handle(nativeRef, obj.getClass().getName());
        handle.cleanable = CLEANER.register(obj, new Destroyer(destroy, nativeRef, released));
        return handle;
    }

    private static final class Destroyer implements Runnable {
        private final LongConsumer destroy;
        private final long nativeRef;
        private final AtomicLong released;

        Destroyer(LongConsumer destroy, long nativeRef, AtomicLong released) {
            this.destroy = destroy;
            this.nativeRef = nativeRef;
            this.released = released;
        }

        @Override
        public void run() {
            destroy.accept(nativeRef);
            released.incrementAndGet();
        }
    }

    /**
     * Guards a native reference against use after release: calls hold it between
     * {@link #acquire()} and {@link #release(Object)}; {@link #close()} releases the native side
     * once no call is in flight. Calls that must not overlap one another on the object hold it
     * between {@link #acquireExclusive()} and {@link #releaseExclusive(Object)} instead: while
     * one of them runs, another is refused, and shared calls and {@code close()} still proceed.
     * Proxies spell the pair out around each native call, in a try/finally: a helper taking the
     * call as a lambda measured as fast and allocation-free once compiled, but the extra
     * compilation it brings left a resident step of about 1.5 MiB in a thousand short cycles.
     */
    public static final class Handle {
        private static final long CLOSED = 1L << 62;
        private static final long IN_USE = 1L << 61; // an exclusive call is in flight (lane 0)
        private static final long IN_USE_1 = 1L << 60; // the same, on lane 1
        private final long nativeRef;
        private final String owner;
        private final AtomicLong state = new AtomicLong(); // CLOSED | IN_USE | IN_USE_1 | calls in flight
        private Cleaner.Cleanable cleanable;

        private Handle(long nativeRef, String owner) {
            this.nativeRef = nativeRef;
            this.owner = owner;
        }

        /**
         * Begins a call.
         *
         * @return the native reference for one call
         * @throws IllegalStateException if the object has been closed
         */
        public long acquire() {
            // One unconditional increment (no compare-and-set loop). A count taken before close()
            // holds the native object until its release; one taken after is undone at once and
            // never held it. The undo may be what leaves no call in flight, so it releases then;
            // clean() runs the release once however many times it is called.
            long s = state.getAndIncrement();
            if ((s & CLOSED) != 0) {
                if (state.decrementAndGet() == CLOSED) cleanable.clean();
                throw new IllegalStateException(owner + " has been closed");
            }
            return nativeRef;
        }

        /**
         * Ends a call begun with {@link #acquire()}.
         *
         * @param owner the Java owner, kept reachable until here
         */
        public void release(Object owner) {
            if (state.decrementAndGet() == CLOSED) cleanable.clean();
            Reference.reachabilityFence(owner);
        }

        /**
         * Like {@link #acquire()}, and takes the object for this call alone: throws
         * {@link IllegalStateException} while another exclusive call is in flight, so an object
         * whose state is not safe to share is never entered twice. Costs the same single
         * atomic update as {@link #acquire()}.
         *
         * @return the native reference for this call
         */
        public long acquireExclusive() {
            return acquireExclusive(0);
        }

        /**
         * Like {@link #acquireExclusive()} on one of two lanes: an object with two sides that may
         * run at once, one call each (an echo canceller's render and capture sides), takes lane 0
         * for one side and lane 1 for the other. A call is refused only while another call of its
         * own lane is in flight.
         *
         * @param lane 0 or 1
         * @return the native reference for this call
         */
        public long acquireExclusive(int lane) {
            long bit = laneBit(lane);
            while (true) {
                long s = state.get();
                if ((s & CLOSED) != 0) throw new IllegalStateException(owner + " has been closed");
                if ((s & bit) != 0) throw new IllegalStateException("called from two threads at once");
                if (state.compareAndSet(s, (s + 1) | bit)) return nativeRef;
            }
        }

        /**
         * Ends a call begun with {@link #acquireExclusive()}.
         *
         * @param owner the proxy, kept reachable until here
         */
        public void releaseExclusive(Object owner) {
            releaseExclusive(0, owner);
        }

        /**
         * Ends a call begun with {@link #acquireExclusive(int)} on the same lane.
         *
         * @param lane the lane the call took
         * @param owner the proxy, kept reachable until here
         */
        public void releaseExclusive(int lane, Object owner) {
            if (state.addAndGet(-(laneBit(lane) + 1)) == CLOSED) cleanable.clean();
            Reference.reachabilityFence(owner);
        }

        private static long laneBit(int lane) {
            if (lane != 0 && lane != 1) throw new IllegalArgumentException("lane " + lane + " is not 0 or 1");
            return lane == 0 ? IN_USE : IN_USE_1;
        }

        /** Releases the native object; later calls throw. Idempotent. */
        public void close() {
            while (true) {
                long s = state.get();
                if ((s & CLOSED) != 0) return;
                if (state.compareAndSet(s, s | CLOSED)) {
                    if (s == 0) cleanable.clean();
                    return;
                }
            }
        }

        /** {@return whether {@link #close()} has been called} */
        public boolean isClosed() {
            return (state.get() & CLOSED) != 0;
        }
    }
}
