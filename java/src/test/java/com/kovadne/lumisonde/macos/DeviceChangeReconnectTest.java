package com.kovadne.lumisonde.macos;

import com.kovadne.lumisonde.ChildJvm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

class DeviceChangeReconnectTest {
    // The fault: once the server went away, only a later call from another thread reconnected,
    // so an application that only listens never heard of a device again. The probe also
    // returns from main while the stand-in is reconnecting: the JVM must still exit.
    @Test
    void notificationsResumeAfterTheServerRestartsOnTheSameSocket() throws Exception {
        Path dir = Files.createTempDirectory("pellucast-pulse-restart");
        Path out = Files.createTempFile("pellucast-probe", ".out");
        Path err = Files.createTempFile("pellucast-probe", ".err");
        try {
            ProcessBuilder pb = ChildJvm.builder(DeviceChangeProbe.class, "restart")
                    .redirectOutput(out.toFile())
                    .redirectError(err.toFile());
            pb.environment().put("PULSE_SERVER", "unix:" + dir.resolve("native"));
            Process p = pb.start();
            if (!p.waitFor(60, TimeUnit.SECONDS)) {
                p.destroyForcibly();
                fail("the probe hung:\n" + Files.readString(out) + Files.readString(err));
            }
            String stdout = Files.readString(out, StandardCharsets.UTF_8);
            String stderr = Files.readString(err, StandardCharsets.UTF_8);
            assertEquals(0, p.exitValue(), "probe failed:\n" + stdout + "\n" + stderr);
            assertFalse((stdout + stderr).contains("WARNING in native method"), "-Xcheck:jni complained:\n" + stdout + stderr);
            assertTrue(stdout.contains("heardAfterRestart=true\n"), "no notification after the restart:\n" + stdout);
            assertTrue(stdout.contains("main returns"), stdout);
        } finally {
            Files.deleteIfExists(out);
            Files.deleteIfExists(err);
            if (Files.exists(dir)) {
                try (var files = Files.walk(dir)) {
                    files.sorted((a, b) -> b.compareTo(a)).map(Path::toFile).forEach(File::delete);
                }
            }
        }
    }
}
