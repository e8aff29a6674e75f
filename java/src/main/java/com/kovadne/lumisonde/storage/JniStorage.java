package com.kovadne.lumisonde.storage;

import com.kovadne.lumisonde.NativeLibrary;
import com.snapchat.djinni.NativeObjectManager;
import com.snapchat.djinni.Outcome;

/**
 * Small text values in the operating system's credential store, addressed by package, service
 * and user; the item's service name is {@code package + "." + service}. Failures of the store
 * come back as values, never as exceptions. A value is a secret: do not log it. The
 * {@link Outcome} that {@link #getValue} returns may be logged: its {@code toString} names the
 * result's type only, never the value.
 */
public abstract class JniStorage implements AutoCloseable {
    static {
        NativeLibrary.load();
    }

    /**
     * Creates or replaces the value.
     *
     * @param packageName the first part of the item's service name
     * @param service the second part of the item's service name
     * @param user the item's account
     * @param value the value; stored as its UTF-8 bytes
     * @return null on success, else the store's failure
     */
    public static native JniStorageError setValue(String packageName, String service, String user, String value);

    /**
     * Reads the value.
     *
     * @param packageName the first part of the item's service name
     * @param service the second part of the item's service name
     * @param user the item's account
     * @return the stored value, or the store's failure ({@code NOT_FOUND} if there is none)
     */
    public static native Outcome<String, JniStorageError> getValue(String packageName, String service, String user);

    /**
     * Removes the value.
     *
     * @param packageName the first part of the item's service name
     * @param service the second part of the item's service name
     * @param user the item's account
     * @return null on success, {@code NOT_FOUND} if there was none, else the store's failure
     */
    public static native JniStorageError deleteValue(String packageName, String service, String user);

    @Override
    public abstract void close();

    /** Nothing creates instances; the proxy follows the handle convention of native objects. */
    static final class CppProxy extends JniStorage {
        private final long nativeRef;
        private final NativeObjectManager.Handle handle;

        private CppProxy(long nativeRef) {
            this.nativeRef = nativeRef;
            this.handle = NativeObjectManager.manage(this, CppProxy::nativeDestroy, nativeRef);
        }

        long nativeRef() {
            return nativeRef;
        }

        @Override
        public void close() {
            handle.close();
        }

        private static native void nativeDestroy(long nativeRef);
    }
}
