package com.kovadne.lumisonde.bridge;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTimeoutPreemptively;

import java.time.Duration;
import org.junit.jupiter.api.Test;

class BinaryConversionTest {
    // Regression: allocation inside the JNI critical region. The native copy used to be allocated
    // while the array was pinned; a failed allocation then left the region open (the collector
    // blocked for good) and raised the Java exception from inside it.
    @Test
    void failedAllocationOfTheCopyLeavesNoArrayPinned() {
        byte[] big = new byte[8 << 20];
        for (int round = 0; round < 3; round++) {
            RuntimeException e = assertThrows(RuntimeException.class, () -> BinaryProbe.toCppRefusingFrom(big, 1 << 20));
            assertEquals("std::bad_alloc", e.getMessage());
        }
        // A pinned array keeps the collector from running; with none left, collections complete.
        assertTimeoutPreemptively(Duration.ofSeconds(20), () -> {
            for (int i = 0; i < 3; i++) {
                byte[][] garbage = new byte[64][];
                for (int j = 0; j < garbage.length; j++) garbage[j] = new byte[1 << 20];
                System.gc();
            }
        });
        assertEquals(big.length, BinaryProbe.toCppRefusingFrom(big, Integer.MAX_VALUE));
    }

    // Argument copies live in a buffer the thread keeps; a native call made while one is in use
    // (a callee calling back into Java) must get its own, or it would overwrite the outer one.
    @Test
    void nestedCallsOnOneThreadKeepTheirOwnArgumentCopies() {
        byte[] outer = {1, 2, 3, 4}, inner = new byte[100_000], innermost = {7};
        java.util.Arrays.fill(inner, (byte) 9);
        byte[][] seen = new byte[2][];
        byte[] got = BinaryProbe.argumentAround(outer, () -> {
            seen[0] = BinaryProbe.argumentAround(inner, () -> seen[1] = BinaryProbe.argumentAround(innermost, null));
        });
        assertArrayEquals(outer, got);
        assertArrayEquals(inner, seen[0]);
        assertArrayEquals(innermost, seen[1]);
        // The buffer is free again, and a shorter array leaves nothing of a longer one behind.
        assertArrayEquals(new byte[] {5}, BinaryProbe.argumentAround(new byte[] {5}, null));
        assertArrayEquals(new byte[0], BinaryProbe.argumentAround(new byte[0], null));
    }
}
