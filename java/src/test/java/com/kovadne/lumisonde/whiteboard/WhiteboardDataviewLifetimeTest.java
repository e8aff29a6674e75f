package com.kovadne.lumisonde.whiteboard;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.lang.ref.Reference;
import java.lang.ref.WeakReference;
import java.nio.ByteBuffer;
import org.junit.jupiter.api.Test;

class WhiteboardDataviewLifetimeTest {
    // The fault: the returned view was a new buffer over the argument's memory that did not keep
    // the argument reachable; once the argument was collected, the view read freed memory.
    @Test
    void theReturnedViewKeepsTheArgumentAndItsMemoryAlive() throws Exception {
        try (JniWhiteboard wb = JniWhiteboard.create()) {
            ByteBuffer in = ByteBuffer.allocateDirect(1 << 20);
            in.put(0, (byte) 42).limit(10);
            WeakReference<ByteBuffer> argument = new WeakReference<>(in);
            ByteBuffer out = wb.sendAndReceiveDataview(in);
            in = null;
            for (int i = 0; i < 20 && argument.get() != null; i++) {
                System.gc();
                Thread.sleep(10);
            }
            assertNotNull(argument.get(), "the argument was collected while the returned view still used its memory");
            assertTrue(out.isDirect());
            assertEquals(1 << 20, out.capacity());
            assertEquals(0, out.position());
            assertEquals(1 << 20, out.limit());
            assertEquals(42, out.get(0));
            out.put((1 << 20) - 1, (byte) 7);
            assertEquals(7, argument.get().duplicate().clear().get((1 << 20) - 1));
            Reference.reachabilityFence(out);
        }
    }
}
