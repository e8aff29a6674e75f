package com.kovadne.lumisonde.storage;

import com.snapchat.djinni.Outcome;

/**
 * Run in a child JVM: drives every storage path, success and failure, with values that carry a
 * marker, and prints everything an application might log about each call (results, errors,
 * exception messages and toString). The parent test checks that the marker never appears in
 * anything the child printed, natively or from Java. Arguments: the marker, then "bus" (the
 * private Secret Service is reachable) or "nobus".
 */
public final class SecretsNeverShownMain {
    private static final String PKG = "pellucast-secrets-test";

    public static void main(String[] args) {
        String marker = args[0];
        boolean bus = args[1].equals("bus");
        String value = "value-" + marker;
        String huge = (marker + "\u0000").repeat((1 << 20) / (marker.length() + 1));

        show("set", () -> JniStorage.setValue(PKG, "svc", "user", value));
        show("set-again", () -> JniStorage.setValue(PKG, "svc", "user", value + "-2"));
        show("get", () -> JniStorage.getValue(PKG, "svc", "user"));
        show("set-huge", () -> JniStorage.setValue(PKG, "huge", "user", huge));
        show("get-huge", () -> JniStorage.getValue(PKG, "huge", "user"));
        show("get-missing", () -> JniStorage.getValue(PKG, "missing", "user"));
        show("delete-missing", () -> JniStorage.deleteValue(PKG, "missing", "user"));
        show("set-null-user", () -> JniStorage.setValue(PKG, "svc", null, value));
        show("set-null-value", () -> JniStorage.setValue(PKG, "svc", "user", null));
        show("set-bad-utf16", () -> JniStorage.setValue(PKG, "svc", "user", value + "\uD800"));
        show("set-marker-as-name", () -> JniStorage.setValue(PKG, "svc\uDC00", "user", value));
        if (bus) {
            show("lock", SecretServiceControl::lockDefaultCollection);
            show("get-locked", () -> JniStorage.getValue(PKG, "svc", "user"));
            show("set-locked", () -> JniStorage.setValue(PKG, "svc", "user", value + "-3"));
            show("delete-locked", () -> JniStorage.deleteValue(PKG, "svc", "user"));
            show("unlock", () -> SecretServiceControl.unlockDefaultCollection(System.getenv("PELLUCAST_KEYRING_PASSWORD")));
        }
        show("delete", () -> JniStorage.deleteValue(PKG, "svc", "user"));
        show("delete-huge", () -> JniStorage.deleteValue(PKG, "huge", "user"));
        show("get-deleted", () -> JniStorage.getValue(PKG, "svc", "user"));
        System.out.println("done");
    }

    private interface Op {
        Object run();
    }

    private static void show(String name, Op op) {
        try {
            Object r = op.run();
            StringBuilder line = new StringBuilder(name).append(" -> ").append(r);
            if (r instanceof Outcome<?, ?> o && !o.isSuccess()) line.append(" error ").append(o.errorOrNull());
            if (r instanceof JniStorageError e) line.append(" type ").append(e.getType()).append(" message ").append(e.getMessage());
            if (r instanceof Outcome<?, ?> o && o.errorOrNull() instanceof JniStorageError e) {
                line.append(" type ").append(e.getType()).append(" message ").append(e.getMessage());
            }
            System.out.println(line);
        } catch (RuntimeException | Error e) {
            System.out.println(name + " threw " + e + " message " + e.getMessage());
            e.printStackTrace(System.out);
        }
    }
}
