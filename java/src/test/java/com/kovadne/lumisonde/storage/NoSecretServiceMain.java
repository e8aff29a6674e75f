package com.kovadne.lumisonde.storage;

import com.snapchat.djinni.Outcome;

/**
 * Run in a child JVM whose D-Bus address leads nowhere: prints one line per operation,
 * "name type code message", for the parent test to check. libsecret keeps its connection for
 * the life of a process, so this cannot be checked inside the test's own JVM.
 */
public final class NoSecretServiceMain {
    public static void main(String[] args) {
        print("set", JniStorage.setValue("pellucast.test", "nobus", "user", "not-a-real-secret"));
        Outcome<String, JniStorageError> got = JniStorage.getValue("pellucast.test", "nobus", "user");
        if (got.isSuccess()) System.out.println("get SUCCESS");
        else print("get", got.errorOrNull());
        print("delete", JniStorage.deleteValue("pellucast.test", "nobus", "user"));
    }

    private static void print(String name, JniStorageError e) {
        if (e == null) System.out.println(name + " SUCCESS");
        else System.out.println(name + " " + e.getType() + " " + e.getCode() + " " + e.getMessage());
    }
}
