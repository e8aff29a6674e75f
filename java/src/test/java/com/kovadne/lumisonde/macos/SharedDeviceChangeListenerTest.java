package com.kovadne.lumisonde.macos;

import static org.junit.jupiter.api.Assertions.assertTrue;

import org.junit.jupiter.api.Test;

class SharedDeviceChangeListenerTest {
    private static final String SERVER = Pulse.sharedServer();

    // The fault: two objects made with one Java listener shared one registration, so closing
    // the first silenced the second.
    @Test
    void closingOneObjectLeavesTheOtherOnTheSameListenerListening() throws Exception {
        RecordingListener listener = new RecordingListener(false);
        try (JniMacosAudioDevices second = JniMacosAudioDevices.create(listener)) {
            JniMacosAudioDevices first = JniMacosAudioDevices.create(listener);
            first.listenToAudioDeviceListChanges();
            second.listenToAudioDeviceListChanges();
            first.close();
            String module = Pulse.loadNullSink(SERVER, "pellucast_java_shared");
            try {
                assertTrue(listener.await(listener::lists, 2, 10), "closing the first object silenced the second");
            } finally {
                Pulse.pactl(SERVER, "unload-module", module);
            }
            assertTrue(listener.await(listener::lists, 4, 10), "no onListChanged when the sink went");
        }
    }
}
