package com.kovadne.lumisonde.bridge;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.kovadne.lumisonde.whiteboard.JniMyRecord;
import com.kovadne.lumisonde.whiteboard.JniWhiteboard;
import java.lang.ref.WeakReference;
import java.lang.reflect.Method;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.function.BooleanSupplier;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/** Runtime behaviours that no shipped native method reaches, through the test-only library. */
class BridgeRuntimeTest {
    private static final Pattern CHECK_FAILURE = Pattern.compile("djinni \\([^:/]+\\.(cpp|hpp):\\d+\\): (.*)");

    private static String checkText(Throwable t) {
        var m = CHECK_FAILURE.matcher(t.getMessage());
        assertTrue(m.matches(), "not a bridge check failure: " + t.getMessage());
        return m.group(2);
    }

    @Test
    void nativeRuntimeErrorBecomesRuntimeExceptionWithItsText() {
        RuntimeException e = assertThrows(RuntimeException.class, () -> BridgeProbe.throwRuntimeError("boom: \u00e9"));
        assertEquals(RuntimeException.class, e.getClass());
        assertEquals("boom: \u00e9", e.getMessage());
    }

    // Fault: a throw that is not a std::exception ended the process (std::terminate) instead.
    @Test
    void nonStandardNativeExceptionBecomesRuntimeExceptionWithAFixedText() {
        for (int kind = 0; kind < 3; kind++) {
            int k = kind;
            RuntimeException e = assertThrows(RuntimeException.class, () -> BridgeProbe.throwNonStandard(k));
            assertEquals(RuntimeException.class, e.getClass());
            assertEquals("native code threw an exception of unknown type", e.getMessage());
        }
        assertTrue(BridgeProbe.callListenerHere(() -> {}), "nothing stays pending: the next call works");
    }

    @Test
    void javaExceptionFromCalledJavaMethodReachesCallerAsTheSameObject() {
        IllegalStateException thrown = new IllegalStateException("from the listener");
        ProbeListener throwing = () -> {
            throw thrown;
        };
        IllegalStateException seen =
                assertThrows(IllegalStateException.class, () -> BridgeProbe.callListenerHere(throwing));
        assertSame(thrown, seen);
        // Nothing stays pending: the next call works.
        assertTrue(BridgeProbe.callListenerHere(() -> {}));
    }

    @Test
    void missingClassOrMemberGivesErrorWithCheckTextOnEveryCall() {
        for (int i = 0; i < 2; i++) {
            Error missingClass = assertThrows(Error.class, BridgeProbe::missingClassRecord);
            assertEquals("FindClass returned null", checkText(missingClass));
            Error missingField = assertThrows(Error.class, BridgeProbe::incompleteRecord);
            assertEquals("GetFieldID returned null", checkText(missingField));
            Error missingMethod = assertThrows(Error.class, () -> BridgeProbe.brokenListener(() -> {}));
            assertEquals("GetMethodID returned null", checkText(missingMethod));
        }
        // Other native methods are unaffected.
        try (JniWhiteboard wb = JniWhiteboard.create()) {
            assertEquals(new JniMyRecord(7, "ok"), wb.record(new JniMyRecord(7, "ok")));
        }
    }

    @Test
    void nativeThreadIsAttachedOnceAndDetachedWhenItEnds() throws Exception {
        List<Thread> callers = Collections.synchronizedList(new ArrayList<>());
        int caught = BridgeProbe.callListenerOnNativeThread(() -> callers.add(Thread.currentThread()), 2);
        assertEquals(0, caught);
        assertEquals(2, callers.size());
        Thread nativeThread = callers.get(0);
        assertSame(nativeThread, callers.get(1), "attached once: the same Java thread object both times");
        assertNotSame(Thread.currentThread(), nativeThread);
        nativeThread.join(5000); // returns once the native thread has been detached
        assertFalse(nativeThread.isAlive(), "detached when the native thread ended");
    }

    @Test
    void listenerExceptionOnNativeThreadReachesNativeCallerAndNextCallWorks() {
        int[] calls = {0};
        ProbeListener throwsFirst = () -> {
            if (calls[0]++ == 0) throw new RuntimeException("first call fails");
        };
        assertEquals(1, BridgeProbe.callListenerOnNativeThread(throwsFirst, 3));
        assertEquals(3, calls[0]);
    }

    @Test
    void threadAttachedBySomeoneElseIsNeverDetachedByTheRuntime() {
        List<String> names = Collections.synchronizedList(new ArrayList<>());
        assertEquals(1, BridgeProbe.callListenerOnForeignThread(() -> names.add(Thread.currentThread().getName())));
        assertEquals(List.of("foreign-component", "foreign-component"), names);
    }

    @Test
    void sameListenerGivesSameProxyWhileHeldAndANewOneAfterRelease() {
        ProbeListener listener = () -> {};
        assertTrue(BridgeProbe.nullListenerIsEmpty());

        long held = BridgeProbe.holdListener(listener);
        int created = BridgeProbe.javaProxiesCreated();
        assertEquals(held, BridgeProbe.listenerProxyAddress(listener));
        assertEquals(created, BridgeProbe.javaProxiesCreated(), "no new proxy while one is held");

        ProbeListener other = () -> {};
        assertNotEquals(held, BridgeProbe.listenerProxyAddress(other));

        BridgeProbe.dropListener();
        int before = BridgeProbe.javaProxiesCreated();
        BridgeProbe.listenerProxyAddress(listener);
        assertEquals(before + 1, BridgeProbe.javaProxiesCreated(), "a new proxy after native code dropped it");
    }

    @Test
    void sameNativeObjectGivesSameProxyAndEmptyOwnerGivesNull() {
        assertNull(BridgeProbe.emptyObject());
        JniProbeObject first = BridgeProbe.sharedObject();
        assertSame(first, BridgeProbe.sharedObject());
        assertNotEquals(0, first.nativeRef());
        JniProbeObject.destroy(first.nativeRef());
        BridgeProbe.forgetSharedObject();
    }

    @Test
    void releasingACollectedProxysHandleKeepsTheNewerProxysEntry() throws Exception {
        JniProbeObject first = BridgeProbe.sharedObject();
        long oldRef = first.nativeRef();
        WeakReference<JniProbeObject> weak = new WeakReference<>(first);
        first = null;
        for (int i = 0; i < 200 && weak.get() != null; i++) {
            System.gc();
            Thread.sleep(10);
        }
        assertNull(weak.get(), "the first proxy was not collected");

        JniProbeObject second = BridgeProbe.sharedObject();
        assertNotEquals(oldRef, second.nativeRef(), "a second proxy has its own handle");
        JniProbeObject.destroy(oldRef); // the old handle's release must not drop the live entry
        assertSame(second, BridgeProbe.sharedObject());

        JniProbeObject.destroy(second.nativeRef());
        BridgeProbe.forgetSharedObject();
    }

    @Test
    void objectOwnedOnlyByItsHandleDiesInNativeDestroy() {
        int before = BridgeProbe.liveObjects();
        JniProbeObject fresh = BridgeProbe.freshObject();
        assertEquals(before + 1, BridgeProbe.liveObjects());
        JniProbeObject.destroy(fresh.nativeRef());
        assertEquals(before, BridgeProbe.liveObjects());
    }

    @Test
    void nativeDestroyOfZeroReleasesNothing() throws Exception {
        JniProbeObject held = BridgeProbe.freshObject();
        JniProbeObject shared = BridgeProbe.sharedObject();
        ByteBuffer wrapped = BridgeProbe.dataRefFromVector(16);
        int live = BridgeProbe.liveObjects();
        int storage = BridgeProbe.dataRefStorageCount();

        JniProbeObject.destroy(0);
        staticDestroy("com.kovadne.lumisonde.whiteboard.JniWhiteboard$CppProxy").invoke(null, 0L);
        staticDestroy("com.snapchat.djinni.DataRefHelper").invoke(null, 0L);

        assertEquals(live, BridgeProbe.liveObjects(), "an object was released");
        assertEquals(storage, BridgeProbe.dataRefStorageCount(), "buffer storage was freed");
        assertSame(shared, BridgeProbe.sharedObject(), "the proxy cache lost an entry");
        assertEquals((byte) 15, wrapped.get(15));
        try (JniWhiteboard wb = JniWhiteboard.create()) {
            assertEquals("ok", wb.outcomeSuccess("ok").resultOr(null));
        }
        // The handles still release what they own.
        JniProbeObject.destroy(held.nativeRef());
        assertEquals(live - 1, BridgeProbe.liveObjects());
        JniProbeObject.destroy(shared.nativeRef());
        BridgeProbe.forgetSharedObject();
        assertEquals(live - 2, BridgeProbe.liveObjects());
    }

    private static Method staticDestroy(String className) throws ReflectiveOperationException {
        Method destroy = Class.forName(className).getDeclaredMethod("nativeDestroy", long.class);
        destroy.setAccessible(true);
        return destroy;
    }

    @Test
    void dataRefCoversTheWholeCapacityAndKnowsReadOnlyBuffers() {
        ByteBuffer buffer = ByteBuffer.allocateDirect(4096);
        buffer.limit(100).position(10);
        assertArrayEquals(new long[] {4096, 1, 0}, BridgeProbe.dataRefFacts(buffer));
        assertArrayEquals(new long[] {4096, 0, 0}, BridgeProbe.dataRefFacts(buffer.asReadOnlyBuffer()));
        RuntimeException heap =
                assertThrows(RuntimeException.class, () -> BridgeProbe.dataRefFacts(ByteBuffer.allocate(8)));
        assertEquals("ByteBuffer is not allocated with allocateDirect()", heap.getMessage());
        Error nullBuffer = assertThrows(Error.class, () -> BridgeProbe.dataRefFacts(null));
        assertEquals("null ByteBuffer", checkText(nullBuffer));
    }

    // Fault: read-only buffers were accepted where the library writes into them.
    @Test
    void conversionsForWritingRefuseReadOnlyBuffers() {
        ByteBuffer buffer = ByteBuffer.allocateDirect(256);
        assertArrayEquals(new long[] {256, 256}, BridgeProbe.writableFacts(buffer));
        for (int which = 0; which < 2; which++) {
            int w = which;
            RuntimeException readOnly =
                    assertThrows(RuntimeException.class, () -> BridgeProbe.writableOnly(buffer.asReadOnlyBuffer(), w));
            assertEquals("ByteBuffer is read-only; the library writes into it", readOnly.getMessage());
            RuntimeException heap =
                    assertThrows(RuntimeException.class, () -> BridgeProbe.writableOnly(ByteBuffer.allocate(8), w));
            assertEquals("ByteBuffer is not allocated with allocateDirect()", heap.getMessage());
            Error nullBuffer = assertThrows(Error.class, () -> BridgeProbe.writableOnly(null, w));
            assertEquals("null ByteBuffer", checkText(nullBuffer));
        }
    }

    @Test
    void nativelyMadeBuffersHoldTheirBytesAndAreFreedByTheCollector() throws Exception {
        ByteBuffer copy = BridgeProbe.dataRefCopy(new byte[] {9, 8, 7});
        assertTrue(copy.isDirect());
        assertEquals(3, copy.capacity());
        assertEquals(8, copy.get(1));

        assertTrue(collectUntil(() -> BridgeProbe.dataRefStorageCount() == 0), "storage left from before");
        List<ByteBuffer> held = new ArrayList<>();
        List<WeakReference<ByteBuffer>> dropped = new ArrayList<>();
        for (int round = 0; round < 50; round++) {
            ByteBuffer wrapped = BridgeProbe.dataRefFromVector(1000);
            assertTrue(wrapped.isDirect());
            assertEquals(1000, wrapped.capacity());
            assertEquals((byte) 999, wrapped.get(999));
            if (round % 2 == 0) held.add(wrapped);
            else dropped.add(new WeakReference<>(wrapped));
        }
        // Storage handed to Java is freed through DataRefHelper once its buffer is collected, and
        // only then: the buffers still held keep theirs.
        assertTrue(collectUntil(() -> BridgeProbe.dataRefStorageCount() == held.size()),
                "storage of collected buffers not freed: " + BridgeProbe.dataRefStorageCount() + " left");
        for (WeakReference<ByteBuffer> w : dropped) assertNull(w.get());
        for (ByteBuffer b : held) assertEquals((byte) 999, b.get(999));
        assertEquals(held.size(), BridgeProbe.dataRefStorageCount());
        held.clear();
        assertTrue(collectUntil(() -> BridgeProbe.dataRefStorageCount() == 0),
                BridgeProbe.dataRefStorageCount() + " storages never freed");
    }

    /** Runs the collector until {@code done} holds; false after about ten seconds. */
    private static boolean collectUntil(BooleanSupplier done) throws InterruptedException {
        for (int i = 0; i < 1000 && !done.getAsBoolean(); i++) {
            System.gc();
            Thread.sleep(10);
        }
        return done.getAsBoolean();
    }
}
