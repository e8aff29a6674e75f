package com.kovadne.lumisonde.bridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.snapchat.djinni.NativeObjectManager;
import org.junit.jupiter.api.Test;

/** Explicit close and the cleaner release a native object exactly once. */
class NativeObjectManagerTest {
    private static Class<?> proxyClass() throws ClassNotFoundException {
        return Class.forName("com.kovadne.lumisonde.bridge.JniProbeObject$CppProxy");
    }

    @Test
    void closeReleasesOnceAndRefusesLaterUse() throws Exception {
        int before = BridgeProbe.liveObjects();
        JniProbeObject object = BridgeProbe.freshObject();
        NativeObjectManager.Handle handle = NativeObjectManager.manage(object, proxyClass(), object.nativeRef());
        assertEquals(before + 1, BridgeProbe.liveObjects());

        long ref = handle.acquire();
        handle.close(); // a call is in flight: the release waits for it
        assertEquals(before + 1, BridgeProbe.liveObjects());
        assertEquals(object.nativeRef(), ref);
        handle.release(object);
        assertEquals(before, BridgeProbe.liveObjects());

        handle.close();
        assertEquals(before, BridgeProbe.liveObjects(), "a second close releases nothing");
        assertTrue(handle.isClosed());
        assertThrows(IllegalStateException.class, handle::acquire);
    }

    @Test
    void cleanerReleasesUnreachableOwners() throws Exception {
        int before = BridgeProbe.liveObjects();
        for (int i = 0; i < 100; i++) {
            JniProbeObject object = BridgeProbe.freshObject();
            NativeObjectManager.register(object, proxyClass(), object.nativeRef());
        }
        assertEquals(before + 100, BridgeProbe.liveObjects());
        for (int i = 0; i < 200 && BridgeProbe.liveObjects() > before; i++) {
            System.gc();
            Thread.sleep(10);
        }
        assertEquals(before, BridgeProbe.liveObjects());
    }

    @Test
    void zeroReferenceIsRefused() {
        assertThrows(IllegalArgumentException.class, () -> NativeObjectManager.manage(new Object(), proxyClass(), 0));
    }
}
