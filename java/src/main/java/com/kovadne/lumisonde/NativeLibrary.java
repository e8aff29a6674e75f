package com.kovadne.lumisonde;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.List;

/**
 * Finds and loads {@code libnative-pellucast.so}, once per class loader. Tried in order: the
 * path in the system property {@code pellucast.library}, the copy bundled in the jar, then
 * {@code System.loadLibrary("native-pellucast")} (java.library.path). A failure is kept and
 * rethrown, with every attempt attached, on each later use.
 */
public final class NativeLibrary {
    public static final String PATH_PROPERTY = "pellucast.library";
    private static final String NAME = "native-pellucast";
    private static final String RESOURCE = "/native/linux-x86-64/lib" + NAME + ".so";

    private static final Object LOCK = new Object();
    private static boolean loaded;
    private static UnsatisfiedLinkError failure;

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

    private static boolean tryLoad(List<Throwable> attempts) {
        String path = System.getProperty(PATH_PROPERTY);
        if (path != null && !path.isEmpty()) {
            try {
                System.load(Path.of(path).toAbsolutePath().toString());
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
                return true;
            }
        } catch (IOException | UnsatisfiedLinkError | SecurityException e) {
            attempts.add(e);
        }
        try {
            System.loadLibrary(NAME);
            return true;
        } catch (UnsatisfiedLinkError | SecurityException e) {
            attempts.add(e);
        }
        return false;
    }
}
