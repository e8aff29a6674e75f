package com.kovadne.lumisonde.whiteboard;

import static org.junit.jupiter.api.Assertions.assertEquals;

import org.junit.jupiter.api.Test;

/**
 * Regression: a proxy closed explicitly is still reachable when its handle is released, and its
 * cache entry used to survive. The next native object allocated at the same address was then
 * handed the closed proxy, and every call on it threw "has been closed".
 */
class ClosedProxyReuseTest {
    @Test
    void aNewObjectNeverGetsAClosedProxy() {
        for (int i = 0; i < 50; i++) {
            JniWhiteboard wb = JniWhiteboard.create();
            assertEquals("x" + i, wb.outcomeSuccess("x" + i).result(), "iteration " + i);
            wb.close();
        }
    }
}
