package com.kovadne.lumisonde.whiteboard;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.snapchat.djinni.NativeObjectManager;
import com.snapchat.djinni.Outcome;
import java.lang.ref.WeakReference;
import java.lang.reflect.Field;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

class WhiteboardTest {
    private JniWhiteboard wb;

    @BeforeEach
    void create() {
        wb = JniWhiteboard.create();
    }

    @AfterEach
    void close() {
        wb.close();
    }

    @ParameterizedTest
    @ValueSource(strings = {"", "hello", "a\u0000b", "\uD83C\uDFB5 note", "\u00e9\u4e2d"})
    void outcomesCarryTheTextBothWays(String text) {
        Outcome<String, String> ok = wb.outcomeSuccess(text);
        assertTrue(ok.isSuccess());
        assertEquals(text, ok.resultOr(null));
        assertNull(ok.errorOrNull());

        Outcome<String, String> failed = wb.outcomeFailure(text);
        assertFalse(failed.isSuccess());
        assertEquals(text, failed.errorOrNull());
        assertEquals("fallback", failed.resultOr("fallback"));
    }

    @Test
    void outcomeTextNeverShowsItsResult() {
        // Results may be secrets (a stored value): an outcome that reaches a log shows only its type.
        String shown = wb.outcomeSuccess("hunter2").toString();
        assertFalse(shown.contains("hunter2"), shown);
        assertTrue(wb.outcomeFailure("bad input").toString().contains("bad input"));
    }

    @Test
    void stringsWithNulAndSupplementaryCharactersSurviveRecords() {
        JniMyRecord in = new JniMyRecord(Integer.MIN_VALUE, "x\uD834\uDD1Ey\u0000z");
        JniMyRecord out = wb.record(in);
        assertNotSame(in, out);
        assertEquals(Integer.MIN_VALUE, out.getA());
        assertEquals(in.getB(), out.getB());
        assertEquals(6, out.getB().length());
    }

    @Test
    void badStringsAndNullsAreRefusedAndTheNextCallWorks() {
        RuntimeException unpaired = assertThrows(RuntimeException.class, () -> wb.outcomeSuccess("a\uD800b"));
        assertEquals("wstring_convert: to_bytes error", unpaired.getMessage());
        assertThrows(RuntimeException.class, () -> wb.outcomeSuccess("end\uDBFF"));
        assertThrows(RuntimeException.class, () -> wb.record(new JniMyRecord(1, "\uDC00")));

        Error nullString = assertThrows(Error.class, () -> wb.outcomeSuccess(null));
        assertTrue(nullString.getMessage().matches("djinni \\(.+:\\d+\\): jstr"), nullString.getMessage());
        assertThrows(Error.class, () -> wb.record(new JniMyRecord(1, null)));
        assertThrows(Error.class, () -> wb.record(null));
        assertThrows(Error.class, () -> wb.sendArray(null));
        assertThrows(Error.class, () -> wb.sendAndReceiveArray(null));
        assertThrows(Error.class, () -> wb.sendDataview(null));

        assertEquals("fine", wb.outcomeSuccess("fine").resultOr(null));
    }

    @Test
    void byteArraysAreCopiedBothWays() {
        byte[] empty = wb.sendAndReceiveArray(new byte[0]);
        assertEquals(0, empty.length);

        byte[] big = new byte[1_000_000];
        new Random(42).nextBytes(big);
        byte[] back = wb.sendAndReceiveArray(big);
        assertNotSame(big, back);
        assertArrayEquals(big, back);
        wb.sendArray(big);
        wb.sendArray(new byte[0]);
    }

    @Test
    void dataviewAliasesTheSameMemory() {
        ByteBuffer in = ByteBuffer.allocateDirect(64);
        in.limit(10);
        ByteBuffer out = wb.sendAndReceiveDataview(in);
        assertTrue(out.isDirect());
        assertEquals(64, out.capacity());
        out.put(63, (byte) 0x5A);
        assertEquals(0x5A, in.duplicate().limit(64).get(63));
        in.put(0, (byte) 7);
        assertEquals(7, out.get(0));
        wb.sendDataview(in);
    }

    @Test
    void heapBuffersAreRefused() {
        for (ByteBuffer heap : new ByteBuffer[] {ByteBuffer.allocate(16), ByteBuffer.wrap(new byte[4])}) {
            RuntimeException a = assertThrows(RuntimeException.class, () -> wb.sendDataview(heap));
            assertEquals("ByteBuffer is not allocated with allocateDirect()", a.getMessage());
            RuntimeException b = assertThrows(RuntimeException.class, () -> wb.sendAndReceiveDataview(heap));
            assertEquals("ByteBuffer is not allocated with allocateDirect()", b.getMessage());
        }
    }

    @Test
    void eachCreateMakesItsOwnObject() throws Exception {
        try (JniWhiteboard other = JniWhiteboard.create()) {
            assertNotSame(wb, other);
            Field ref = wb.getClass().getDeclaredField("nativeRef");
            ref.setAccessible(true);
            long a = ref.getLong(wb);
            long b = ref.getLong(other);
            assertTrue(a != 0 && b != 0 && a != b);
        }
    }

    @Test
    void closedProxyRefusesCallsAndClosesOnce() {
        JniWhiteboard closing = JniWhiteboard.create();
        closing.close();
        closing.close();
        IllegalStateException e = assertThrows(IllegalStateException.class, () -> closing.outcomeSuccess("x"));
        assertTrue(e.getMessage().contains("closed"));
    }

    @Test
    void closedProxyIsNeverHandedOutForANewObjectAtTheSameAddress() {
        // A closed proxy stays reachable; a new native object allocated where the old one lived
        // must still get a fresh, usable proxy.
        for (int i = 0; i < 200; i++) {
            JniWhiteboard fresh = JniWhiteboard.create();
            assertEquals("x", fresh.outcomeSuccess("x").resultOr(null));
            fresh.close();
        }
    }

    @Test
    void unreachableProxiesAreReleasedByTheCleaner() throws Exception {
        // Thousands of proxies left for the collector are each released once through their
        // nativeDestroy, and leave no handle that a later create could trip over.
        Class<?> proxy = Class.forName("com.kovadne.lumisonde.whiteboard.JniWhiteboard$CppProxy");
        long before = NativeObjectManager.releasedCount(proxy);
        List<WeakReference<JniWhiteboard>> dropped = new ArrayList<>();
        for (int i = 0; i < 5000; i++) {
            JniWhiteboard w = JniWhiteboard.create();
            w.sendArray(new byte[1]);
            dropped.add(new WeakReference<>(w));
        }
        for (int i = 0; i < 1000 && NativeObjectManager.releasedCount(proxy) - before < 5000; i++) {
            System.gc();
            Thread.sleep(10);
        }
        for (WeakReference<JniWhiteboard> w : dropped) assertNull(w.get(), "a dropped proxy was not collected");
        long released = NativeObjectManager.releasedCount(proxy) - before;
        assertTrue(released >= 5000, "the cleaner released " + released + " of 5000 handles");
        assertEquals("still fine", wb.outcomeSuccess("still fine").resultOr(null));
    }

    @Test
    void concurrentCallsOnOneProxy() throws Exception {
        Thread[] threads = new Thread[4];
        Throwable[] failure = new Throwable[1];
        for (int t = 0; t < threads.length; t++) {
            int id = t;
            threads[t] = new Thread(() -> {
                try {
                    for (int i = 0; i < 2000; i++) {
                        String s = id + ":" + i;
                        if (!s.equals(wb.record(new JniMyRecord(i, s)).getB())) throw new AssertionError(s);
                    }
                } catch (Throwable e) {
                    failure[0] = e;
                }
            });
            threads[t].start();
        }
        for (Thread t : threads) t.join();
        assertNull(failure[0]);
    }
}
