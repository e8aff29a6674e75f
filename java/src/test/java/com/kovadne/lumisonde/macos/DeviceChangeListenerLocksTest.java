package com.kovadne.lumisonde.macos;

import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.Test;

class DeviceChangeListenerLocksTest {
    private static final String SERVER = Pulse.sharedServer();

    // The fault: listeners ran with the stand-in's locks held, so a listener that waited for
    // another thread (invokeAndWait, a future's get) deadlocked as soon as that thread called
    // into the library.
    @Test
    void aListenerMayWaitForAThreadThatCallsIntoTheSameObject() throws Exception {
        CountDownLatch entered = new CountDownLatch(1);
        CountDownLatch callReturned = new CountDownLatch(1);
        CountDownLatch listenerDone = new CountDownLatch(1);
        AtomicBoolean released = new AtomicBoolean();
        JniAudioDeviceChangeListener waiting = new JniAudioDeviceChangeListener() {
            @Override
            public void onListChanged() {
                if (entered.getCount() == 0) return;  // only the first notification waits
                entered.countDown();
                try {
                    released.set(callReturned.await(15, TimeUnit.SECONDS));
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                } finally {
                    listenerDone.countDown();
                }
            }

            @Override
            public void onFormatsChanged() {}
        };
        try (JniMacosAudioDevices devices = JniMacosAudioDevices.create(waiting)) {
            devices.listenToAudioDeviceListChanges();
            String module = Pulse.loadNullSink(SERVER, "pellucast_java_waiting");
            try {
                assertTrue(entered.await(10, TimeUnit.SECONDS), "no onListChanged for the new sink");
                long start = System.nanoTime();
                devices.listenToAudioDeviceFormatChanges();
                long millis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
                callReturned.countDown();
                assertTrue(listenerDone.await(20, TimeUnit.SECONDS));
                assertTrue(released.get() && millis < 10_000,
                        "listenToAudioDeviceFormatChanges was blocked by the waiting listener for " + millis + " ms");
            } finally {
                callReturned.countDown();
                Pulse.pactl(SERVER, "unload-module", module);
            }
        }
    }
}
