package com.kovadne.lumisonde.macos;

import java.nio.file.Path;
import java.util.List;
import java.util.Optional;

/**
 * Runs one scenario in a JVM of its own, for what one test JVM cannot show: the native
 * diagnostic lines on the process's standard output and error, a process whose only server is
 * unreachable, and a notification thread that ends. Prints "key=value" lines for the test.
 * Ends with System.exit, except in the scenario that checks that returning from main is enough.
 */
public final class DeviceChangeProbe {
    public static void main(String[] args) throws Exception {
        String server = System.getenv("PULSE_SERVER");
        if (args[0].equals("returns")) {
            returnsFromMain(server);
            return;
        }
        if (args[0].equals("restart")) {
            restart(server);
            return;
        }
        int status = 0;
        try {
            switch (args[0]) {
                case "formats" -> formats(server);
                case "noserver" -> noServer();
                case "threadend" -> threadEnd(server, Long.parseLong(args[1]));
                default -> throw new IllegalArgumentException(args[0]);
            }
        } catch (Throwable t) {
            t.printStackTrace();
            status = 1;
        }
        System.out.flush();
        System.exit(status);
    }

    // Watches the server's devices, changes volume and mute, then loads a sink as a barrier:
    // the change events before it have been looked at once its notification arrives.
    private static void formats(String server) throws Exception {
        RecordingListener listener = new RecordingListener(false);
        String name = "pellucast_probe_" + ProcessHandle.current().pid();
        try (JniMacosAudioDevices devices = JniMacosAudioDevices.create(listener)) {
            devices.listenToAudioDeviceListChanges();
            String module = Pulse.loadNullSink(server, name);
            String barrier = null;
            try {
                require(listener.await(listener::lists, 2, 10), "the new sink was not announced");
                devices.listenToAudioDeviceFormatChanges();
                for (List<String> change : List.of(List.of("set-sink-volume", name, "30%"), List.of("set-sink-mute", name, "1"),
                        List.of("set-source-volume", name + ".monitor", "60%"), List.of("set-source-mute", name + ".monitor", "1"),
                        List.of("set-sink-mute", name, "0"))) {
                    Pulse.pactl(server, change.toArray(String[]::new));
                }
                barrier = Pulse.loadNullSink(server, name + "_barrier");
                require(listener.await(listener::lists, 4, 10), "the barrier sink was not announced");
            } finally {
                Pulse.pactl(server, "unload-module", module);
                if (barrier != null) Pulse.pactl(server, "unload-module", barrier);
            }
            System.out.println("formats=" + listener.formats());
        }
    }

    private static void noServer() {
        RecordingListener listener = new RecordingListener(false);
        try (JniMacosAudioDevices devices = JniMacosAudioDevices.create(listener)) {
            devices.listenToAudioDeviceListChanges();
            devices.listenToAudioDeviceFormatChanges();
        }
        System.out.println("done lists=" + listener.lists() + " formats=" + listener.formats());
    }

    // The server is this probe's own: after a notification, it is stopped, and once the last
    // registration goes the connection's thread stops reconnecting and ends; the bridge must
    // then have detached it.
    private static void threadEnd(String server, long serverPid) throws Exception {
        RecordingListener listener = new RecordingListener(false);
        JniMacosAudioDevices devices = JniMacosAudioDevices.create(listener);
        devices.listenToAudioDeviceListChanges();
        Pulse.loadNullSink(server, "pellucast_probe_end");
        require(listener.await(listener::lists, 2, 10), "the new sink was not announced");
        Optional<ProcessHandle> serverProcess = ProcessHandle.of(serverPid);
        require(serverProcess.isPresent(), "no server process " + serverPid);
        serverProcess.get().destroy();
        require(listener.await(listener::lists, 3, 10), "losing the server did not change the list");
        devices.close();
        List<Thread> threads = listener.threads();
        Thread first = threads.get(0);
        System.out.println("attachedOnce=" + threads.stream().allMatch(t -> t == first));
        System.out.println("javaCreated=" + listener.sawJavaCreatedThread());
        first.join(10_000);
        System.out.println("detached=" + !first.isAlive());
    }

    // Runs the probe's own server in the folder of PULSE_SERVER: the server goes and comes back
    // on the same socket while the probe only listens. Returns from main with the server gone
    // and the object still listening, so the JVM must exit while the stand-in reconnects.
    private static void restart(String server) throws Exception {
        Path dir = Path.of(server.substring("unix:".length())).getParent();
        Pulse.PrivateServer pulse = new Pulse.PrivateServer(dir);
        RecordingListener listener = new RecordingListener(false);
        JniMacosAudioDevices devices = JniMacosAudioDevices.create(listener);
        devices.listenToAudioDeviceListChanges();
        Pulse.loadNullSink(server, "pellucast_probe_before");
        require(listener.await(listener::lists, 2, 10), "the new sink was not announced");
        pulse.stop();
        require(listener.await(listener::lists, 3, 10), "losing the server did not change the list");
        pulse.start();
        int before = listener.lists();
        Pulse.loadNullSink(server, "pellucast_probe_after");
        System.out.println("heardAfterRestart=" + listener.await(listener::lists, before + 1, 10));
        pulse.close();
        System.out.println("main returns");
        System.out.flush();
    }

    // After a notification, the host thread stays attached while its connection lives, which
    // is the rest of the process: main returning must still end the JVM.
    private static void returnsFromMain(String server) throws Exception {
        RecordingListener listener = new RecordingListener(false);
        try (JniMacosAudioDevices devices = JniMacosAudioDevices.create(listener)) {
            devices.listenToAudioDeviceListChanges();
            String module = Pulse.loadNullSink(server, "pellucast_probe_returns");
            try {
                require(listener.await(listener::lists, 1, 10), "the new sink was not announced");
            } finally {
                Pulse.pactl(server, "unload-module", module);
            }
        }
        System.out.println("main returns");
    }

    private static void require(boolean condition, String what) {
        if (!condition) throw new AssertionError(what);
    }
}
