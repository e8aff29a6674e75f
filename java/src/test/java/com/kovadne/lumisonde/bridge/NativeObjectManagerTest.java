package com.kovadne.lumisonde.bridge;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import com.snapchat.djinni.NativeObjectManager;
import org.junit.jupiter.api.Test;

/** Explicit close and the cleaner release a native object exactly once; exclusive calls. */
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
        // A call refused while another is in flight neither releases the object nor keeps it.
        assertThrows(IllegalStateException.class, handle::acquire);
        assertEquals(before + 1, BridgeProbe.liveObjects());
        handle.release(object);
        assertEquals(before, BridgeProbe.liveObjects());

        handle.close();
        assertEquals(before, BridgeProbe.liveObjects(), "a second close releases nothing");
        assertTrue(handle.isClosed());
        assertThrows(IllegalStateException.class, handle::acquire);
        assertEquals(before, BridgeProbe.liveObjects(), "a refused call releases nothing twice");
    }

    @Test
    void anExclusiveCallRefusesAnotherButNotSharedCallsOrClose() throws Exception {
        int before = BridgeProbe.liveObjects();
        JniProbeObject object = BridgeProbe.freshObject();
        NativeObjectManager.Handle handle = NativeObjectManager.manage(object, proxyClass(), object.nativeRef());

        long shared = handle.acquire();
        assertEquals(shared, handle.acquireExclusive(), "a shared call in flight does not hold off an exclusive one");
        IllegalStateException e = assertThrows(IllegalStateException.class, handle::acquireExclusive);
        assertEquals("called from two threads at once", e.getMessage());
        assertEquals(shared, handle.acquire(), "shared calls overlap an exclusive one");
        handle.release(object);
        handle.release(object);
        handle.releaseExclusive(object);

        assertEquals(shared, handle.acquireExclusive(), "free again once the exclusive call has ended");
        handle.releaseExclusive(object);
        handle.acquireExclusive();
        handle.close(); // the exclusive call in flight delays the release, as any call does
        assertEquals(before + 1, BridgeProbe.liveObjects());
        e = assertThrows(IllegalStateException.class, handle::acquireExclusive);
        assertTrue(e.getMessage().endsWith(" has been closed"), e.getMessage());
        handle.releaseExclusive(object);
        assertEquals(before, BridgeProbe.liveObjects(), "refused calls left no count behind");
    }

    @Test
    void theTwoExclusiveLanesRefuseOnlyTheirOwnSecondCaller() throws Exception {
        int before = BridgeProbe.liveObjects();
        JniProbeObject object = BridgeProbe.freshObject();
        NativeObjectManager.Handle handle = NativeObjectManager.manage(object, proxyClass(), object.nativeRef());

        long ref = handle.acquireExclusive(0);
        assertEquals(ref, handle.acquireExclusive(1), "lane 1 runs beside lane 0");
        for (int lane : new int[] {0, 1}) {
            IllegalStateException e = assertThrows(IllegalStateException.class, () -> handle.acquireExclusive(lane));
            assertEquals("called from two threads at once", e.getMessage());
        }
        handle.releaseExclusive(0, object);
        assertEquals(ref, handle.acquireExclusive(), "lane 0 is free again while lane 1 is held");
        handle.releaseExclusive(object);
        assertThrows(IllegalArgumentException.class, () -> handle.acquireExclusive(2));
        handle.close();
        assertEquals(before + 1, BridgeProbe.liveObjects(), "the call in flight on lane 1 holds the object");
        handle.releaseExclusive(1, object);
        assertEquals(before, BridgeProbe.liveObjects());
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
