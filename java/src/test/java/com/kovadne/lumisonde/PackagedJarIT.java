package com.kovadne.lumisonde;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.InputStream;
import java.lang.module.ModuleDescriptor;
import java.lang.module.ModuleFinder;
import java.lang.module.ModuleReference;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.jar.JarFile;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.zip.ZipEntry;
import javax.tools.JavaCompiler;
import javax.tools.ToolProvider;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * The packaged jar as an application consumes it: a consumer compiled against the jar alone,
 * run in a fresh JVM with nothing else on its class path and no {@code pellucast.library}.
 * Runs after {@code package} (failsafe, profile packaged-jar); scripts/test runs it.
 */
class PackagedJarIT {
    private static final String LIB_ENTRY = "native/linux-x86-64/libnative-pellucast.so";
    private static final String BUILD_ENTRY = "native/linux-x86-64/libnative-pellucast.properties";
    private static final String MODULE = "com.kovadne.lumisonde.pellucast";

    private static Path jar;
    private static Path root;

    @TempDir
    Path tmp;

    @BeforeAll
    static void requireJar() {
        jar = Path.of(property("pellucast.jar"));
        root = Path.of(property("pellucast.root"));
        assertTrue(Files.isRegularFile(jar), "no packaged jar at " + jar);
    }

    private static String property(String name) {
        String v = System.getProperty(name);
        if (v == null || v.isEmpty()) fail(name + " is not set: run with mvn -Ppackaged-jar verify (scripts/test)");
        return v;
    }

    private static String env(String name) {
        String v = System.getenv(name);
        if (v == null || v.isEmpty()) fail(name + " is not set: run the tests with scripts/test, which starts the test servers");
        return v;
    }

    /** Runs a command, returning its exit status and everything it printed. */
    private static Result run(List<String> command, Path dir) throws IOException, InterruptedException {
        Process p = new ProcessBuilder(command).directory(dir.toFile()).redirectErrorStream(true).start();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        try (InputStream in = p.getInputStream()) {
            in.transferTo(out);
        }
        assertTrue(p.waitFor(120, TimeUnit.SECONDS), () -> "did not finish: " + command);
        return new Result(p.exitValue(), out.toString(StandardCharsets.UTF_8));
    }

    private record Result(int status, String output) {}

    /** The library the jar bundles, copied out to a file. */
    private Path bundledLibrary() throws IOException {
        try (JarFile j = new JarFile(jar.toFile())) {
            ZipEntry e = j.getEntry(LIB_ENTRY);
            assertNotNull(e, "the jar bundles no " + LIB_ENTRY + " (run scripts/package first)");
            Path lib = tmp.resolve("libnative-pellucast.so");
            try (InputStream in = j.getInputStream(e)) {
                Files.copy(in, lib);
            }
            return lib;
        }
    }

    private static final String CONSUMER = String.join("\n",
            "import com.kovadne.lumisonde.NativeLibrary;",
            "import com.kovadne.lumisonde.noise.JniNoiseManager;",
            "import com.kovadne.lumisonde.opus.*;",
            "import com.kovadne.lumisonde.rtaudio.*;",
            "import com.kovadne.lumisonde.storage.JniStorage;",
            "import java.nio.ByteBuffer;",
            "public class Consumer {",
            "    public static void main(String[] args) {",
            "        long t0 = System.nanoTime();",
            "        NativeLibrary.load();",
            "        long t1 = System.nanoTime();",
            "        System.out.println(\"loaded \" + NativeLibrary.loadedFrom() + \" in \" + (t1 - t0) / 1000 + \" us\");",
            "        System.out.println(\"version \" + NativeLibrary.version());",
            "        System.out.println(\"build \" + NativeLibrary.build());",
            "        try (JniNoiseManager noise = JniNoiseManager.create()) {",
            "            System.out.println(\"denoised \" + noise.processFrame(new byte[960], 0, 960).result().length);",
            "        }",
            "        ByteBuffer packets = ByteBuffer.allocateDirect(1500);",
            "        try (JniOpusEncoderManager enc = JniOpusEncoderManager.create(packets)) {",
            "            String started = enc.start(48000, 1, JniOpusApplication.VOIP);",
            "            System.out.println(\"encoded \" + started.isEmpty() + \" \" + (enc.encode(new byte[1920], 0, 1500, 960) > 0));",
            "        }",
            "        try (JniAudioManager audio = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {",
            "            System.out.println(\"devices \" + !audio.getDevices().isEmpty());",
            "        }",
            "        String pkg = \"pellucast-consumer-\" + ProcessHandle.current().pid();",
            "        boolean stored = JniStorage.setValue(pkg, \"check\", \"user\", \"v\") == null;",
            "        boolean read = \"v\".equals(JniStorage.getValue(pkg, \"check\", \"user\").resultOr(null));",
            "        boolean deleted = JniStorage.deleteValue(pkg, \"check\", \"user\") == null;",
            "        System.out.println(\"storage \" + stored + \" \" + read + \" \" + deleted);",
            "    }",
            "}",
            "");

    @Test
    void aConsumerWithOnlyTheJarLoadsTheBundledLibraryAndCallsEachKind() throws Exception {
        env("PULSE_SERVER");
        env("DBUS_SESSION_BUS_ADDRESS");
        Path src = tmp.resolve("Consumer.java");
        Files.writeString(src, CONSUMER);
        JavaCompiler javac = ToolProvider.getSystemJavaCompiler();
        ByteArrayOutputStream diagnostics = new ByteArrayOutputStream();
        int compiled = javac.run(null, diagnostics, diagnostics, "-cp", jar.toString(), "-d", tmp.toString(), src.toString());
        assertEquals(0, compiled, () -> "the consumer does not compile against the jar:\n" + diagnostics);

        List<String> cmd = List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString(), "-Xcheck:jni",
                "-cp", jar + java.io.File.pathSeparator + tmp, "Consumer");
        Result r = run(cmd, tmp);
        String out = r.output();
        assertEquals(0, r.status(), () -> "consumer failed:\n" + out);
        assertFalse(out.contains("WARNING") || out.contains("FATAL"), () -> "JVM warnings:\n" + out);

        List<String> lines = out.lines().toList();
        assertEquals(7, lines.size(), () -> "unexpected output:\n" + out);
        Matcher loaded = Pattern.compile("loaded bundled in (\\d+) us").matcher(lines.get(0));
        assertTrue(loaded.matches(), () -> "not loaded from the jar: " + lines.get(0));
        System.out.println("load from the jar: " + loaded.group(1) + " us");
        assertEquals("version " + property("pellucast.version"), lines.get(1));
        Matcher build = Pattern.compile("build commit [0-9a-f]{40}(-dirty)? Release build-id ([0-9a-f]{40})").matcher(lines.get(2));
        assertTrue(build.matches(), () -> "build description: " + lines.get(2));
        assertEquals(List.of("denoised 960", "encoded true true", "devices true", "storage true true true"),
                lines.subList(3, 7));

        // The build id names the library actually bundled, and its debug information file.
        Result notes = run(List.of("readelf", "-n", bundledLibrary().toString()), tmp);
        assertTrue(notes.output().contains("Build ID: " + build.group(2)), () -> "build id differs:\n" + notes.output());
        Path debug = root.resolve("build/release/debug/.build-id/" + build.group(2).substring(0, 2) + "/"
                + build.group(2).substring(2) + ".debug");
        assertTrue(Files.isRegularFile(debug), "no debug information file at " + debug);
    }

    @Test
    void theJarBundlesAStrippedLibraryAndHasSourcesAndJavadocBesideIt() throws Exception {
        try (JarFile j = new JarFile(jar.toFile())) {
            assertNotNull(j.getEntry(BUILD_ENTRY), "no build description in the jar");
            assertEquals(1, j.stream().filter(e -> e.getName().endsWith(".so")).count(), "one library, nothing else native");
            assertEquals(MODULE, j.getManifest().getMainAttributes().getValue("Automatic-Module-Name"));
        }
        // What an application on the module path gets: the named automatic module, with every
        // package of the API in it.
        List<ModuleReference> modules = new ArrayList<>(ModuleFinder.of(jar).findAll());
        assertEquals(1, modules.size(), () -> "modules in the jar: " + modules);
        ModuleDescriptor module = modules.get(0).descriptor();
        assertEquals(MODULE, module.name());
        assertTrue(module.isAutomatic(), "an automatic module, not a module-info");
        assertTrue(module.packages().containsAll(List.of("com.kovadne.lumisonde", "com.kovadne.lumisonde.rtaudio",
                "com.snapchat.djinni")), () -> "packages: " + module.packages());
        Result sections = run(List.of("readelf", "-S", "-W", bundledLibrary().toString()), tmp);
        assertEquals(0, sections.status(), sections.output());
        for (String s : new String[] {".debug_info", ".debug_line", ".symtab"}) {
            assertFalse(sections.output().contains(" " + s + " "), "the bundled library still has " + s);
        }
        assertTrue(sections.output().contains(".gnu_debuglink"), "no debug link to the separate debug file");

        String base = jar.getFileName().toString().replaceFirst("\\.jar$", "");
        String[][] beside = {{"-sources.jar", "com/kovadne/lumisonde/NativeLibrary.java"},
                             {"-javadoc.jar", "com/kovadne/lumisonde/NativeLibrary.html"}};
        for (String[] b : beside) {
            Path p = jar.resolveSibling(base + b[0]);
            assertTrue(Files.isRegularFile(p), "missing " + p);
            try (JarFile j = new JarFile(p.toFile())) {
                assertNotNull(j.getEntry(b[1]), p + " lacks " + b[1]);
            }
        }
    }

    /** The README's runtime package list against the bundled library, as given and spoilt. */
    @Test
    void theReadmeListsExactlyTheRuntimePackagesTheLibraryLinks() throws Exception {
        Path lib = bundledLibrary();
        Path check = root.resolve("scripts/check-runtime-packages");
        Path readme = root.resolve("README.md");
        Result ok = run(List.of(check.toString(), lib.toString(), readme.toString()), tmp);
        assertEquals(0, ok.status(), () -> "README's runtime packages do not match the library:\n" + ok.output());

        String text = Files.readString(readme);
        Matcher line = Pattern.compile("(?m)^.*apt-get install .*libsecret-1-0.*$").matcher(text);
        assertTrue(line.find(), "no runtime package line naming libsecret-1-0 in the README");
        // Each spoilt list must fail and say why.
        String[][] spoilt = {
            {"libsecret-1-0 dropped", line.group().replace(" libsecret-1-0", ""), "libsecret-1.so.0"},
            {"a package nothing links", line.group() + " libasound2", "libasound2"},
        };
        List<String> faults = new ArrayList<>();
        for (String[] c : spoilt) {
            Path copy = tmp.resolve("README-" + c[0].replace(' ', '-') + ".md");
            Files.writeString(copy, text.replace(line.group(), c[1]));
            Result r = run(List.of(check.toString(), lib.toString(), copy.toString()), tmp);
            if (r.status() == 0 || !r.output().contains(c[2])) faults.add(c[0] + ": " + r.status() + " " + r.output());
        }
        assertTrue(faults.isEmpty(), () -> "the check let these through: " + faults);
    }
}
