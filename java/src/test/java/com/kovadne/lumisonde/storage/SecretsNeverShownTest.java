package com.kovadne.lumisonde.storage;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.kovadne.lumisonde.ChildJvm;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.UUID;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.Test;

/** No stored value appears in any log line, exception message or toString, on any path. */
class SecretsNeverShownTest {
    private static String run(String marker, String mode) throws Exception {
        Path out = Files.createTempFile("pellucast-secrets", ".out");
        try {
            ProcessBuilder pb = ChildJvm.builder(SecretsNeverShownMain.class, marker, mode)
                    .redirectErrorStream(true).redirectOutput(out.toFile());
            if (mode.equals("nobus")) {
                pb.environment().put("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + out + ".no-bus");
                pb.environment().remove("DISPLAY");
            }
            Process p = pb.start();
            if (!p.waitFor(120, TimeUnit.SECONDS)) {
                p.destroyForcibly();
                fail("the child JVM hung (" + mode + ")");
            }
            String printed = Files.readString(out, StandardCharsets.UTF_8);
            assertEquals(0, p.exitValue(), () -> "child JVM failed (" + mode + ")");
            assertTrue(printed.contains("done"), "the child did not finish (" + mode + ")");
            return printed;
        } finally {
            Files.deleteIfExists(out);
        }
    }

    @Test
    void noPathShowsTheStoredValue() throws Exception {
        if (!"1".equals(System.getenv("PELLUCAST_SECRET_SERVICE"))) {
            fail("no private Secret Service (PELLUCAST_SECRET_SERVICE unset): run the tests through scripts/test");
        }
        String marker = "mk" + UUID.randomUUID().toString().replace("-", "");
        String withBus = run(marker, "bus");
        String noBus = run(marker, "nobus");
        // The paths were really taken: success, absence, refusal, bad input, no service.
        for (String expected : new String[] {"set -> null", "get-missing -> ", "NOT_FOUND", "ACCESS_DENIED",
                "set-null-value threw", "set-bad-utf16 threw"}) {
            assertTrue(withBus.contains(expected), "the run with a Secret Service printed no \"" + expected + "\"");
        }
        assertTrue(noBus.contains("GENERIC_ERROR"), "the run without a Secret Service printed no GENERIC_ERROR");
        // Never print the output itself: it would show the marker if the check failed.
        assertFalse(withBus.contains(marker), "a stored value was shown (with a Secret Service)");
        assertFalse(noBus.contains(marker), "a stored value was shown (without a Secret Service)");
    }
}
