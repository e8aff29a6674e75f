package com.kovadne.lumisonde.storage;

/** Locks and unlocks the private Secret Service's default collection (test-only library). */
final class SecretServiceControl {
    static {
        System.load(System.getProperty("pellucast.testlib"));
    }

    private SecretServiceControl() {}

    /** Null on success, else what went wrong. */
    static native String lockDefaultCollection();

    /** Null on success, else what went wrong. */
    static native String unlockDefaultCollection(String password);
}
