package com.kovadne.lumisonde;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

/**
 * Starts a child JVM on the same native library and class path as this test JVM. Under the
 * AddressSanitizer run the child needs libasan preloaded too (the preload agent moved it to
 * PELLUCAST_ASAN_PRELOAD so that other tools the tests start do not get it).
 */
public final class ChildJvm {
    private ChildJvm() {}

    /** java -Xcheck:jni with this JVM's library settings, then {@code mainClass} and its arguments. */
    public static ProcessBuilder builder(Class<?> mainClass, String... args) {
        return builder(List.of(), mainClass, args);
    }

    /** The same with more JVM options before the main class. */
    public static ProcessBuilder builder(List<String> jvmOptions, Class<?> mainClass, String... args) {
        List<String> command = new ArrayList<>();
        command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        String agent = System.getProperty("pellucast.asan.agent");
        if (agent != null) {
            command.add("-agentpath:" + agent);
            command.add("-Dpellucast.asan.agent=" + agent);
        }
        command.add("-Xcheck:jni");
        command.add("-Dpellucast.library=" + System.getProperty("pellucast.library"));
        String testlib = System.getProperty("pellucast.testlib");
        if (testlib != null) command.add("-Dpellucast.testlib=" + testlib);
        command.addAll(jvmOptions);
        command.add("-cp");
        command.add(System.getProperty("java.class.path"));
        command.add(mainClass.getName());
        command.addAll(List.of(args));
        ProcessBuilder pb = new ProcessBuilder(command);
        String preload = System.getenv("PELLUCAST_ASAN_PRELOAD");
        if (preload != null) pb.environment().put("LD_PRELOAD", preload);
        return pb;
    }

    /** Whether this JVM runs on the AddressSanitizer build (its allocator makes sizes meaningless). */
    public static boolean underAddressSanitizer() {
        return System.getProperty("pellucast.asan.agent") != null;
    }
}
