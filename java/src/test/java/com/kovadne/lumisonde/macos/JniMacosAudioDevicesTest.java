package com.kovadne.lumisonde.macos;

import com.kovadne.lumisonde.ChildJvm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotSame;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.IOException;
import java.lang.ref.WeakReference;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

class JniMacosAudioDevicesTest {
    private static final String SERVER = Pulse.sharedServer();

    @Test
    void listChangesArriveOnOneAttachedHostThread() throws Exception {
        RecordingListener listener = new RecordingListener(false);
        try (JniMacosAudioDevices devices = JniMacosAudioDevices.create(listener)) {
            devices.listenToAudioDeviceListChanges();
            String module = Pulse.loadNullSink(SERVER, "pellucast_java_list");
            boolean loaded;
            try {
                loaded = listener.await(listener::lists, 2, 10);
            } finally {
                Pulse.pactl(SERVER, "unload-module", module);
            }
            assertTrue(loaded, "no onListChanged for the new sink and its monitor");
            assertTrue(listener.await(listener::lists, 4, 10), "no onListChanged when they went");
        }
        List<Thread> threads = listener.threads();
        Thread first = threads.get(0);
        assertNotSame(Thread.currentThread(), first);
        assertFalse(listener.sawJavaCreatedThread(), "a listener ran on a thread that Java started");
        for (Thread t : threads) assertSame(first, t, "the notification thread was attached more than once");
    }

    @Test
    void aThrowingListenerStillGetsTheNextNotification() throws Exception {
        RecordingListener listener = new RecordingListener(true);
        try (JniMacosAudioDevices devices = JniMacosAudioDevices.create(listener)) {
            devices.listenToAudioDeviceListChanges();
            String module = Pulse.loadNullSink(SERVER, "pellucast_java_throwing");
            try {
                assertTrue(listener.await(listener::lists, 2, 10), "the notification after a throwing one did not arrive");
            } finally {
                Pulse.pactl(SERVER, "unload-module", module);
            }
        }
    }

    @Test
    void closingStopsEveryNotificationAndReleasesTheListener() throws Exception {
        RecordingListener listener = new RecordingListener(false);
        JniMacosAudioDevices devices = JniMacosAudioDevices.create(listener);
        devices.listenToAudioDeviceListChanges();
        devices.listenToAudioDeviceListChanges();
        devices.listenToAudioDeviceFormatChanges();
        devices.close();
        devices.close();  // idempotent
        assertThrows(IllegalStateException.class, devices::listenToAudioDeviceListChanges);
        int listsAtClose = listener.lists();
        int formatsAtClose = listener.formats();

        // A second object's notifications show when the changes have been delivered.
        RecordingListener witness = new RecordingListener(false);
        try (JniMacosAudioDevices other = JniMacosAudioDevices.create(witness)) {
            other.listenToAudioDeviceListChanges();
            String module = Pulse.loadNullSink(SERVER, "pellucast_java_closed");
            Pulse.pactl(SERVER, "unload-module", module);
            assertTrue(witness.await(witness::lists, 4, 10));
        }
        assertEquals(listsAtClose, listener.lists(), "a closed object's listener was notified");
        assertEquals(formatsAtClose, listener.formats());

        // Native code holds the listener only while the object lives.
        WeakReference<RecordingListener> weak = new WeakReference<>(listener);
        listener = null;
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(10);
        while (weak.get() != null && System.nanoTime() < deadline) {
            System.gc();
            Thread.sleep(20);
        }
        assertNull(weak.get(), "the listener is still referenced from native code");
    }

    // The fault: a closed proxy stayed in the bridge's cache and was handed out again for the
    // next native object allocated at the same address, so that object could not be used.
    @Test
    void objectsCreatedAfterOthersWereClosedAreUsable() {
        RecordingListener listener = new RecordingListener(false);
        for (int i = 0; i < 20; i++) {
            try (JniMacosAudioDevices devices = JniMacosAudioDevices.create(listener)) {
                devices.listenToAudioDeviceListChanges();
            }
        }
    }

    @Test
    void createRefusesANullListener() {
        RuntimeException e = assertThrows(RuntimeException.class, () -> JniMacosAudioDevices.create(null));
        assertTrue(e.getMessage().contains("listener must not be null"), e.getMessage());
    }

    @Test
    void formatListeningWritesEachDeviceAndIgnoresVolumeAndMute() throws Exception {
        Probe probe = Probe.run(Map.of("PULSE_SERVER", SERVER), "formats");
        probe.assertSucceeded();
        Matcher count = Pattern.compile("(?m)^deviceCount: (\\d+), propSize: (\\d+), sizeof: 4$").matcher(probe.out);
        assertTrue(count.find(), probe.out);
        int devices = Integer.parseInt(count.group(1));
        assertEquals(4 * devices, Integer.parseInt(count.group(2)));
        assertTrue(devices >= 4, "the server's sink, our sink and their monitors: " + probe.out);
        List<String> ids = new ArrayList<>();
        Matcher id = Pattern.compile("(?m)^ID: (\\d+)$").matcher(probe.out);
        while (id.find()) ids.add(id.group(1));
        assertEquals(devices, ids.size(), probe.out);
        assertEquals(devices, ids.stream().distinct().count(), "ids repeat: " + ids);
        assertFalse(probe.out.contains("Failed to set"), probe.out);
        assertTrue(probe.out.contains("formats=0\n"), "a volume or mute change was taken for a format change:\n" + probe.out);
    }

    @Test
    void withoutAServerFailuresAreOnlyLogged() throws Exception {
        Probe probe = Probe.run(Map.of("PULSE_SERVER", "unix:/nonexistent/pellucast/native"), "noserver");
        probe.assertSucceeded();
        assertTrue(probe.err.contains("Failed to set the audio list change callback\n"), probe.err);
        assertTrue(probe.err.contains("Failed to get the number of audio devices\n"), probe.err);
        assertTrue(probe.out.contains("done lists=0 formats=0"), probe.out);
        assertFalse(probe.out.contains("ID: "), probe.out);
    }

    @Test
    void theNotificationThreadIsDetachedWhenItEnds() throws Exception {
        try (Pulse.PrivateServer server = new Pulse.PrivateServer()) {
            Probe probe = Probe.run(Map.of("PULSE_SERVER", server.address()), "threadend", Long.toString(server.pid()));
            probe.assertSucceeded();
            assertTrue(probe.out.contains("attachedOnce=true\n"), probe.out);
            assertTrue(probe.out.contains("javaCreated=false\n"), probe.out);
            assertTrue(probe.out.contains("detached=true\n"), probe.out);
        }
    }

    // The fault: the bridge attached the notification thread as a non-daemon thread, so the
    // VM's shutdown waited for it forever once main had returned.
    @Test
    void theJvmExitsWhenMainReturnsAfterANotification() throws Exception {
        Probe probe = Probe.run(Map.of("PULSE_SERVER", SERVER), "returns");
        probe.assertSucceeded();
        assertTrue(probe.out.contains("main returns"), probe.out);
    }

    private static void assertSame(Object expected, Object actual, String message) {
        org.junit.jupiter.api.Assertions.assertSame(expected, actual, message);
    }

    /** A JVM of its own running DeviceChangeProbe, with this JVM's library and -Xcheck:jni. */
    private static final class Probe {
        final int exit;
        final String out;
        final String err;

        private Probe(int exit, String out, String err) {
            this.exit = exit;
            this.out = out;
            this.err = err;
        }

        static Probe run(Map<String, String> env, String... args) throws IOException, InterruptedException {
            Path dir = Files.createTempDirectory("pellucast-probe");
            try {
                ProcessBuilder pb = ChildJvm.builder(DeviceChangeProbe.class, args)
                        .redirectOutput(dir.resolve("out").toFile())
                        .redirectError(dir.resolve("err").toFile());
                pb.environment().putAll(env);
                Process p = pb.start();
                if (!p.waitFor(30, TimeUnit.SECONDS)) {
                    p.destroyForcibly();
                    fail("the probe hung: " + String.join(" ", args));
                }
                return new Probe(p.exitValue(), Files.readString(dir.resolve("out"), StandardCharsets.UTF_8),
                        Files.readString(dir.resolve("err"), StandardCharsets.UTF_8));
            } finally {
                Files.deleteIfExists(dir.resolve("out"));
                Files.deleteIfExists(dir.resolve("err"));
                Files.deleteIfExists(dir);
            }
        }

        void assertSucceeded() {
            assertEquals(0, exit, "probe failed:\n" + out + "\n" + err);
            assertFalse(out.contains("WARNING in native method") || err.contains("WARNING in native method"),
                    "-Xcheck:jni complained:\n" + out + err);
            assertFalse(out.contains("FATAL ERROR") || err.contains("FATAL ERROR"), out + err);
        }
    }
}
