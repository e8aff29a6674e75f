package com.kovadne.lumisonde.storage;

import com.kovadne.lumisonde.ChildJvm;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import com.snapchat.djinni.Outcome;
import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.UUID;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;

/**
 * Storage against the private Secret Service that scripts/test starts. Values are secrets even
 * here: no assertion prints one (comparisons go through assertTrue with a message naming the
 * case), and secret-tool's output is only compared, never shown.
 */
class StorageTest {
    private static final long ITEM_NOT_FOUND = -25300;
    private static final long AUTH_FAILED = -25293;

    /** Unique per test so that runs and tests never see each other's items. */
    private final String pkg = "pellucast-test-" + UUID.randomUUID();
    private final List<String[]> created = new ArrayList<>();

    @BeforeAll
    static void requireSecretService() {
        if (!"1".equals(System.getenv("PELLUCAST_SECRET_SERVICE")) || System.getenv("DBUS_SESSION_BUS_ADDRESS") == null) {
            fail("no private Secret Service (PELLUCAST_SECRET_SERVICE unset): run the tests through scripts/test");
        }
    }

    @AfterEach
    void removeItems() {
        for (String[] a : created) JniStorage.deleteValue(a[0], a[1], a[2]);
    }

    private void set(String p, String s, String u, String value) {
        created.add(new String[] {p, s, u});
        JniStorageError e = JniStorage.setValue(p, s, u, value);
        assertNull(e, "setValue failed");
    }

    private static void assertValue(String expected, Outcome<String, JniStorageError> got, String what) {
        assertNotNull(got, what + ": no outcome");
        assertTrue(got.isSuccess(), () -> what + ": expected a value, got " + got.errorOrNull());
        String actual = got.resultOr(null);
        assertNotNull(actual, what + ": null value");
        // Never assertEquals: a failure message would show the secret.
        assertTrue(expected.equals(actual), () -> what + ": value differs (lengths " + expected.length() + " and "
                + actual.length() + ")");
    }

    private static void assertError(JniStorageErrorType type, long code, JniStorageError e, String what) {
        assertNotNull(e, what + ": expected " + type + ", got success");
        assertEquals(type, e.getType(), () -> what + ": " + e);
        assertEquals(code, e.getCode(), () -> what + ": " + e);
        assertFalse(e.getMessage().isEmpty(), what + ": empty message");
    }

    private static JniStorageError errorOf(Outcome<String, JniStorageError> got, String what) {
        assertNotNull(got, what + ": no outcome");
        assertFalse(got.isSuccess(), what + ": expected an error, got a value");
        return got.errorOrNull();
    }

    /** Runs secret-tool on the private bus; its output is returned, never printed. */
    private static byte[] secretTool(String... args) throws IOException, InterruptedException {
        List<String> cmd = new ArrayList<>();
        cmd.add("secret-tool");
        cmd.addAll(Arrays.asList(args));
        Process p = new ProcessBuilder(cmd).redirectError(ProcessBuilder.Redirect.DISCARD).start();
        byte[] out;
        try (InputStream in = p.getInputStream()) {
            out = in.readAllBytes();
        }
        assertTrue(p.waitFor(30, TimeUnit.SECONDS), "secret-tool did not finish");
        return out;
    }

    /** Items in the store carrying exactly these two attributes, as secret-tool finds them. */
    private static int countItems(String service, String account) throws Exception {
        String out = new String(secretTool("search", "--all", "service", service, "account", account),
                StandardCharsets.UTF_8);
        return (int) out.lines().filter(l -> l.startsWith("[")).count();
    }

    @Test
    void setGetReplaceDeleteThenMissing() throws Exception {
        String service = "login", user = "alice@example.org";
        set(pkg, service, user, "first-value");
        assertValue("first-value", JniStorage.getValue(pkg, service, user), "after set");

        set(pkg, service, user, "second-value");
        assertValue("second-value", JniStorage.getValue(pkg, service, user), "after replace");
        assertEquals(1, countItems(pkg + "." + service, user), "replacing must not add an item");

        assertNull(JniStorage.deleteValue(pkg, service, user), "deleteValue failed");
        assertEquals(0, countItems(pkg + "." + service, user), "item left after delete");
        assertError(JniStorageErrorType.NOT_FOUND, ITEM_NOT_FOUND,
                errorOf(JniStorage.getValue(pkg, service, user), "get after delete"), "get after delete");
        assertError(JniStorageErrorType.NOT_FOUND, ITEM_NOT_FOUND, JniStorage.deleteValue(pkg, service, user),
                "delete of a missing item");
    }

    @Test
    void itemsAreAddressedByTheJoinedServiceNameAndTheUser() throws Exception {
        set(pkg + ".a", "b.c", "bob", "joined");
        assertValue("joined", JniStorage.getValue(pkg + ".a.b", "c", "bob"), "other split of the same name");
        set(pkg + ".a.b", "c", "bob", "joined-again");
        assertEquals(1, countItems(pkg + ".a.b.c", "bob"), "both splits must address one item");
        assertValue("joined-again", JniStorage.getValue(pkg + ".a", "b.c", "bob"), "after replace through the other split");

        assertError(JniStorageErrorType.NOT_FOUND, ITEM_NOT_FOUND,
                errorOf(JniStorage.getValue(pkg + ".a", "b.c", "bobby"), "other user"), "other user");
        assertError(JniStorageErrorType.NOT_FOUND, ITEM_NOT_FOUND,
                errorOf(JniStorage.getValue(pkg + ".a", "b", "bob"), "other service"), "other service");
    }

    @Test
    void valuesComeBackWithTheirExactBytes() throws Exception {
        StringBuilder big = new StringBuilder();
        while (big.length() < 64 * 1024) big.append("0123456789abcdef");
        String[][] cases = {
            {"empty", ""},
            {"U+0000 inside", "a\u0000b"},
            {"supplementary character", "x\uD83C\uDFB5y"},
            {"64 KiB", big.toString()},
            {"1 MiB", big.toString().repeat(16)},
        };
        for (String[] c : cases) {
            String user = "values-" + c[0];
            set(pkg, "values", user, c[1]);
            assertValue(c[1], JniStorage.getValue(pkg, "values", user), c[0]);
            // What the store holds, read by another client: the UTF-8 bytes, nothing more.
            byte[] stored = secretTool("lookup", "service", pkg + ".values", "account", user);
            assertTrue(Arrays.equals(c[1].getBytes(StandardCharsets.UTF_8), stored),
                    () -> c[0] + ": the store holds other bytes (" + stored.length + " bytes)");
        }
    }

    @Test
    void threadsUseTheStoreIndependently() throws Exception {
        int threads = 4, rounds = 10;
        ExecutorService pool = Executors.newFixedThreadPool(threads);
        try {
            List<Future<String>> results = new ArrayList<>();
            for (int t = 0; t < threads; t++) {
                String user = "thread-" + t;
                created.add(new String[] {pkg, "threads", user});
                results.add(pool.submit(() -> {
                    for (int r = 0; r < rounds; r++) {
                        String value = user + "-round-" + r;
                        if (JniStorage.setValue(pkg, "threads", user, value) != null) return user + ": set failed";
                        Outcome<String, JniStorageError> got = JniStorage.getValue(pkg, "threads", user);
                        if (!got.isSuccess() || !value.equals(got.resultOr(null))) return user + ": wrong read in round " + r;
                    }
                    return null;
                }));
            }
            for (Future<String> f : results) assertNull(f.get(60, TimeUnit.SECONDS));
        } finally {
            pool.shutdownNow();
        }
    }

    /** A value that names its writer and round and carries a body derived from both. */
    private static String stressValue(int writer, int round) {
        String head = "w" + writer + "-r" + round + ":";
        return head + String.valueOf((char) ('a' + (writer * 7 + round) % 26)).repeat(2048) + ":" + head;
    }

    private static boolean wellFormed(String v) {
        int colon = v.indexOf(':');
        if (colon < 0 || !v.startsWith("w")) return false;
        String[] wr = v.substring(1, colon).split("-r");
        try {
            return wr.length == 2 && v.equals(stressValue(Integer.parseInt(wr[0]), Integer.parseInt(wr[1])));
        } catch (NumberFormatException e) {
            return false;
        }
    }

    // Regression: a read whose item was replaced or deleted between the search and the read was
    // reported as ACCESS_DENIED ("collection ... is locked") although nothing was locked.
    @Test
    void writersReadersAndADeleterOnOneItemSeeOnlyValuesAndAbsence() throws Exception {
        hammer("readers", 4, 3, 1, 6);
    }

    // Regression: a delete that met the item already deleted by another thread was a
    // GENERIC_ERROR ("Object does not exist at path").
    @Test
    void concurrentDeletersOfOneItemSeeOnlySuccessAndAbsence() throws Exception {
        hammer("deleters", 2, 0, 3, 4);
    }

    /**
     * Threads on one item of the unlocked store for a few seconds: writers set self-checking
     * values, readers read, deleters read and delete. Every answer must be a whole value written
     * by a writer, success, or NOT_FOUND: nothing is locked, so nothing may be refused.
     */
    private void hammer(String user, int writers, int readers, int deleters, int seconds) throws Exception {
        String service = "stress";
        created.add(new String[] {pkg, service, user});
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        AtomicInteger values = new AtomicInteger(), absent = new AtomicInteger(), deleted = new AtomicInteger();
        ExecutorService pool = Executors.newFixedThreadPool(writers + readers + deleters);
        try {
            List<Future<String>> results = new ArrayList<>();
            for (int t = 0; t < writers; t++) {
                int writer = t;
                results.add(pool.submit(() -> {
                    for (int r = 0; System.nanoTime() < end; r++) {
                        JniStorageError e = JniStorage.setValue(pkg, service, user, stressValue(writer, r));
                        if (e != null) return "set: " + e;
                    }
                    return null;
                }));
            }
            for (int t = 0; t < readers + deleters; t++) {
                boolean deleter = t >= readers;
                results.add(pool.submit(() -> {
                    while (System.nanoTime() < end) {
                        Outcome<String, JniStorageError> got = JniStorage.getValue(pkg, service, user);
                        if (got.isSuccess()) {
                            String v = got.resultOr(null);
                            if (v == null || !wellFormed(v)) return "get: a torn or foreign value";
                            values.incrementAndGet();
                        } else if (got.errorOrNull().getType() == JniStorageErrorType.NOT_FOUND) {
                            absent.incrementAndGet();
                        } else {
                            return "get: " + got.errorOrNull();
                        }
                        if (deleter) {
                            JniStorageError e = JniStorage.deleteValue(pkg, service, user);
                            if (e == null) deleted.incrementAndGet();
                            else if (e.getType() != JniStorageErrorType.NOT_FOUND) return "delete: " + e;
                        }
                    }
                    return null;
                }));
            }
            List<String> faults = new ArrayList<>();
            for (Future<String> f : results) {
                String fault = f.get(120, TimeUnit.SECONDS);
                if (fault != null) faults.add(fault);
            }
            assertTrue(faults.isEmpty(), () -> user + ": faults: " + faults);
        } finally {
            pool.shutdownNow();
        }
        System.out.println(user + ": " + values + " values, " + absent + " absent, " + deleted + " deleted");
        assertTrue(values.get() > 0 && deleted.get() > 0,
                () -> user + ": the run exercised too little: " + values + " values, " + deleted + " deleted");
        assertTrue(countItems(pkg + "." + service, user) <= 1, user + ": concurrent writers left duplicate items");
    }

    @Test
    void addressesThatCannotNameAnItemAreRefused() {
        // The Secret Service's attribute strings cannot hold U+0000; cutting there would
        // silently address another item.
        assertError(JniStorageErrorType.GENERIC_ERROR, -1, JniStorage.setValue(pkg, "nul", "a\u0000b", "v"), "set");
        JniStorageError e = errorOf(JniStorage.getValue(pkg + "\u0000x", "nul", "a"), "get");
        assertError(JniStorageErrorType.GENERIC_ERROR, -1, e, "get");
        assertEquals("Failed to create CFString", e.getMessage());
        // A string the bridge cannot convert is a Java exception, not a store failure.
        assertThrows(Error.class, () -> JniStorage.setValue(pkg, null, "a", "v"));
        assertThrows(RuntimeException.class, () -> JniStorage.getValue(pkg, "x", "\uD800"));
    }

    @Test
    void aLockedCollectionRefusesAccessAndKeepsTheValue() throws Exception {
        String password = System.getenv("PELLUCAST_KEYRING_PASSWORD");
        assertNotNull(password, "PELLUCAST_KEYRING_PASSWORD unset: run the tests through scripts/test");
        set(pkg, "locked", "carol", "kept-value");

        assertNull(SecretServiceControl.lockDefaultCollection(), "could not lock the default collection");
        try {
            assertError(JniStorageErrorType.ACCESS_DENIED, AUTH_FAILED,
                    errorOf(JniStorage.getValue(pkg, "locked", "carol"), "get"), "get");
            assertError(JniStorageErrorType.ACCESS_DENIED, AUTH_FAILED,
                    JniStorage.setValue(pkg, "locked", "carol", "new-value"), "set");
            assertError(JniStorageErrorType.ACCESS_DENIED, AUTH_FAILED, JniStorage.deleteValue(pkg, "locked", "carol"),
                    "delete");
            // A locked collection cannot tell a missing item from a hidden one.
            assertError(JniStorageErrorType.ACCESS_DENIED, AUTH_FAILED,
                    errorOf(JniStorage.getValue(pkg, "locked", "nobody"), "get of a missing item"),
                    "get of a missing item");
        } finally {
            assertNull(SecretServiceControl.unlockDefaultCollection(password), "could not unlock the default collection");
        }
        assertValue("kept-value", JniStorage.getValue(pkg, "locked", "carol"), "after unlock");
        assertEquals(1, countItems(pkg + ".locked", "carol"));
    }

    @Test
    void withoutASecretServiceEachOperationIsAGenericError() throws Exception {
        Path nowhere = Files.createTempDirectory("pellucast-nobus").resolve("no-bus");
        ProcessBuilder pb = ChildJvm.builder(NoSecretServiceMain.class);
        pb.environment().put("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + nowhere);
        pb.environment().remove("DISPLAY");
        pb.redirectErrorStream(true);
        Process p = pb.start();
        ByteArrayOutputStream buf = new ByteArrayOutputStream();
        try (InputStream in = p.getInputStream()) {
            in.transferTo(buf);
        }
        assertTrue(p.waitFor(60, TimeUnit.SECONDS), "child JVM did not finish");
        String out = buf.toString(StandardCharsets.UTF_8);
        assertEquals(0, p.exitValue(), () -> "child JVM failed:\n" + out);
        // Exactly the three lines: any JVM warning (-Xcheck:jni, signal handlers) is a fault.
        assertEquals(3, out.lines().count(), () -> "unexpected output:\n" + out);
        for (String op : new String[] {"set", "get", "delete"}) {
            String line = out.lines().filter(l -> l.startsWith(op + " ")).findFirst().orElse(null);
            assertNotNull(line, () -> op + " printed nothing:\n" + out);
            String[] f = line.split(" ", 4);
            assertEquals("GENERIC_ERROR", f[1], line);
            assertTrue(f.length == 4 && f[3].startsWith("Secret Service unavailable: ") && f[3].length() > 28, line);
        }
    }
}
