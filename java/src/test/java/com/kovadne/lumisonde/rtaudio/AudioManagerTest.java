package com.kovadne.lumisonde.rtaudio;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.EnumSource;

class AudioManagerTest {

    private static Map<String, JniAudioDevice> byName(List<JniAudioDevice> devices) {
        return devices.stream().collect(Collectors.toMap(JniAudioDevice::getName, d -> d, (a, b) -> a));
    }

    private static void assertWellFormed(List<JniAudioDevice> devices) {
        Set<Long> ids = new HashSet<>();
        for (JniAudioDevice d : devices) {
            assertNotEquals(0, d.getId(), d.toString());
            assertTrue(ids.add(d.getId()), "duplicate id in " + devices);
            assertFalse(d.getName().isEmpty(), d.toString());
            assertNotNull(d.getSampleRates(), d.toString());
        }
    }

    @ParameterizedTest
    @EnumSource(JniAudioApiType.class)
    void everyApiTypeGivesAWorkingIdleManager(JniAudioApiType type) {
        // Windows, macOS and dummy APIs are not built in here: RtAudio falls back to one that is.
        try (JniAudioManager manager = JniAudioManager.create(type)) {
            assertNotNull(manager);
            ArrayList<JniAudioDevice> devices = manager.getDevices();
            assertNotNull(devices);
            assertWellFormed(devices);
            assertFalse(manager.isStreamRunning());
            assertEquals(-1, manager.getStreamLatency(), "no stream open");
            manager.closeStream();
            manager.closeStream();
            assertFalse(manager.isStreamRunning());
        }
    }

    @Test
    void pulseListsTheNullSinkAndItsMonitor() {
        TestServers.require("PULSE_SERVER");
        try (JniAudioManager manager = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
            ArrayList<JniAudioDevice> devices = manager.getDevices();
            assertWellFormed(devices);
            Map<String, JniAudioDevice> named = byName(devices);

            JniAudioDevice sink = named.get("Null Output");
            assertNotNull(sink, "null sink missing from " + devices);
            assertEquals(2, sink.getOutputChannels());
            assertEquals(0, sink.getInputChannels());
            assertEquals(0, sink.getDuplexChannels());
            assertTrue(sink.getIsDefaultOutput());
            assertFalse(sink.getIsDefaultInput());
            assertEquals(48000, sink.getPreferredSampleRate());
            assertEquals(48000, sink.getCurrentSampleRate());

            JniAudioDevice monitor = named.get("Monitor of Null Output");
            assertNotNull(monitor, "monitor missing from " + devices);
            assertEquals(0, monitor.getOutputChannels());
            assertEquals(2, monitor.getInputChannels());
            assertTrue(monitor.getIsDefaultInput());
            assertFalse(monitor.getIsDefaultOutput());

            for (JniAudioDevice d : List.of(sink, monitor)) {
                List<Long> rates = d.getSampleRates();
                assertTrue(rates.contains(48000L), d.toString());
                for (int i = 1; i < rates.size(); i++) {
                    assertTrue(rates.get(i - 1) < rates.get(i), "RtAudio lists rates ascending: " + rates);
                }
            }
            assertEquals(devices, manager.getDevices(), "a second listing is the same");
        }
    }

    @Test
    void pulseListsASinkLoadedWithPactlOnTheNextCall() throws Exception {
        TestServers.require("PULSE_SERVER");
        String description = "PellucastProbe" + System.nanoTime();
        try (JniAudioManager manager = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
            Map<String, JniAudioDevice> before = byName(manager.getDevices());
            String module = TestServers.pactl("load-module", "module-null-sink", "sink_name=" + description,
                    "rate=44100", "sink_properties=device.description=" + description);
            try {
                ArrayList<JniAudioDevice> during = manager.getDevices();
                assertWellFormed(during);
                Map<String, JniAudioDevice> named = byName(during);
                JniAudioDevice added = named.get(description);
                assertNotNull(added, "new sink missing from " + during);
                assertEquals(2, added.getOutputChannels());
                assertEquals(44100, added.getCurrentSampleRate());
                assertNotNull(named.get("Monitor of " + description), "new monitor missing from " + during);
                for (JniAudioDevice old : before.values()) {
                    assertEquals(old.getId(), named.get(old.getName()).getId(), old.getName() + " kept its id");
                }
            } finally {
                TestServers.pactl("unload-module", module);
            }
            Map<String, JniAudioDevice> after = byName(manager.getDevices());
            assertNull(after.get(description));
            assertEquals(before.keySet(), after.keySet());
        }
    }

    @Test
    void jackListsTheDummyServer() {
        TestServers.require("JACK_DEFAULT_SERVER");
        try (JniAudioManager manager = JniAudioManager.create(JniAudioApiType.UNIX_JACK)) {
            ArrayList<JniAudioDevice> devices = manager.getDevices();
            assertWellFormed(devices);
            JniAudioDevice system = byName(devices).get("system");
            assertNotNull(system, "JACK's system device missing from " + devices);
            assertTrue(system.getOutputChannels() >= 1);
            assertTrue(system.getInputChannels() >= 1);
            assertEquals(List.of(48000L), system.getSampleRates());
            assertEquals(48000, system.getCurrentSampleRate());
            assertEquals(48000, system.getPreferredSampleRate());
        }
    }

    @Test
    void aClosedManagerRefusesEveryCall() {
        JniAudioManager manager = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
        manager.close();
        assertThrows(IllegalStateException.class, manager::getDevices);
        assertThrows(IllegalStateException.class, manager::isStreamRunning);
        assertThrows(IllegalStateException.class, manager::getStreamLatency);
        assertThrows(IllegalStateException.class, manager::closeStream);
        manager.close();
    }

    @Test
    void aNullApiTypeIsRefusedWithAJavaError() {
        assertThrows(Error.class, () -> JniAudioManager.create(null));
        try (JniAudioManager manager = JniAudioManager.create(JniAudioApiType.UNSPECIFIED)) {
            assertNotNull(manager.getDevices());
        }
    }

    @Test
    void errorRecordsArriveWithTheirFields() {
        JniAudioErrorWrapper lib = RtaudioProbe.errorWrapper(0);
        assertNull(lib.getNonLib());
        assertEquals("Opening the output stream failed", lib.getLib().getMessage());
        assertEquals("RTAUDIO_INVALID_USE", lib.getLib().getErrorCode());
        assertEquals("RtApi::openStream: a stream is already open!", lib.getLib().getErrorText());
        for (JniAudioError e : JniAudioError.values()) {
            JniAudioErrorWrapper own = RtaudioProbe.errorWrapper(1 + e.ordinal());
            assertNull(own.getLib());
            assertEquals(e, own.getNonLib());
        }
    }

    @Test
    void formatsMapToRtAudioFormats() {
        long[] expected = {0x1, 0x2, 0x4, 0x8, 0x10, 0x20};
        for (JniAudioFormat f : JniAudioFormat.values()) {
            assertEquals(expected[f.ordinal()], RtaudioProbe.rtAudioFormat(f), f.name());
        }
    }
}
