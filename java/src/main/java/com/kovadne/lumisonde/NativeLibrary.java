package com.kovadne.lumisonde;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.List;
import java.util.Properties;

/**
 * Finds and loads {@code libnative-pellucast.so}, once per class loader. Tried in order: the
 * path in the system property {@code pellucast.library}, the copy bundled in the jar, then
 * {@code System.loadLibrary("native-pellucast")} (java.library.path). A failure is kept and
 * rethrown, with every attempt attached, on each later use.
 *
 * <p>The jar also describes the library it bundles ({@link #version}, {@link #build});
 * {@link #loadedFrom} tells which library was actually loaded.
 */
public final class NativeLibrary {
    /** The system property naming a library to load instead of the bundled one. */
    public static final String PATH_PROPERTY = "pellucast.library";
    private static final String NAME = "native-pellucast";
    private static final String RESOURCE = "/native/linux-x86-64/lib" + NAME + ".so";
    private static final String BUILD_RESOURCE = "/native/linux-x86-64/lib" + NAME + ".properties";

    private static final Object LOCK = new Object();
    private static boolean loaded;
    private static String loadedFrom;
    private static UnsatisfiedLinkError failure;
    private static Properties buildInfo;

    private NativeLibrary() {}

    /** Loads the library if it is not loaded yet; throws the recorded error if it cannot be. */
    public static void load() {
        synchronized (LOCK) {
            if (loaded) return;
            if (failure != null) throw failure;
            List<Throwable> attempts = new ArrayList<>();
            if (tryLoad(attempts)) {
                loaded = true;
                return;
            }
            UnsatisfiedLinkError error = new UnsatisfiedLinkError(
                    "cannot load lib" + NAME + ".so (set -D" + PATH_PROPERTY + "=/path/to/lib" + NAME + ".so)");
            attempts.forEach(error::addSuppressed);
            failure = error;
            throw error;
        }
    }

    /**
     * Which library was loaded: {@code "pellucast.library " + path}, {@code "bundled"} (the copy
     * in this jar), or {@code "java.library.path"}; null while none is loaded.
     *
     * @return where the loaded library came from, or null
     */
    public static String loadedFrom() {
        synchronized (LOCK) {
            return loadedFrom;
        }
    }

    /**
     * The version of the library bundled in this jar (the jar's own version).
     *
     * @return the version, or null when the jar carries no built library
     */
    public static String version() {
        return buildInfo().getProperty("version");
    }

    /**
     * The build that the bundled library came from: its source commit, build type and ELF build
     * id, for example {@code "commit 1a2b3c4 Release build-id 5d6e7f"}. The build id names the
     * separate debug information file that the build kept out of the jar.
     *
     * @return the build description, or null when the jar carries no built library
     */
    public static String build() {
        Properties p = buildInfo();
        if (p.getProperty("commit") == null) return null;
        return "commit " + p.getProperty("commit") + " " + p.getProperty("buildType", "?") + " build-id "
                + p.getProperty("buildId", "?");
    }

    private static Properties buildInfo() {
        synchronized (LOCK) {
            if (buildInfo == null) {
                Properties p = new Properties();
                try (InputStream in = NativeLibrary.class.getResourceAsStream(BUILD_RESOURCE)) {
                    if (in != null) p.load(in);
                } catch (IOException e) {
                    p.clear();  // an unreadable description is no description
                }
                buildInfo = p;
            }
            return buildInfo;
        }
    }

    private static boolean tryLoad(List<Throwable> attempts) {
        String path = System.getProperty(PATH_PROPERTY);
        if (path != null && !path.isEmpty()) {
            try {
                String absolute = Path.of(path).toAbsolutePath().toString();
                System.load(absolute);
                loadedFrom = PATH_PROPERTY + " " + absolute;
                return true;
            } catch (UnsatisfiedLinkError | SecurityException e) {
                attempts.add(e);
            }
        }
        try (InputStream in = NativeLibrary.class.getResourceAsStream(RESOURCE)) {
            if (in != null) {
                Path tmp = Files.createTempFile("lib" + NAME, ".so");
                tmp.toFile().deleteOnExit();
                Files.copy(in, tmp, StandardCopyOption.REPLACE_EXISTING);
                System.load(tmp.toString());
                loadedFrom = "bundled";
                return true;
            }
        } catch (IOException | UnsatisfiedLinkError | SecurityException e) {
            attempts.add(e);
        }
        try {
            System.loadLibrary(NAME);
            loadedFrom = "java.library.path";
            return true;
        } catch (UnsatisfiedLinkError | SecurityException e) {
            attempts.add(e);
        }
        return false;
    }
}
