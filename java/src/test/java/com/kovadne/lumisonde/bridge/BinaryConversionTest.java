package com.kovadne.lumisonde.bridge;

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
}
