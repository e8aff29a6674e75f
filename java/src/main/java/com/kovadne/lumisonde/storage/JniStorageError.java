package com.kovadne.lumisonde.storage;

import java.util.Objects;

/** A credential-store failure: its kind, the store's message and status code. */
public final class JniStorageError {
    final JniStorageErrorType type;
    final String message;
    final long code;

    /**
     * @param type the kind of failure
     * @param message the store's message, or the library's own
     * @param code the store's status code
     */
    public JniStorageError(JniStorageErrorType type, String message, long code) {
        this.type = type;
        this.message = message;
        this.code = code;
    }

    /** {@return the kind of failure} */
    public JniStorageErrorType getType() {
        return type;
    }

    /** {@return the store's message for the status, or the library's own; may be empty} */
    public String getMessage() {
        return message;
    }

    /** {@return the store's status code, or -1 when the request could not be built} */
    public long getCode() {
        return code;
    }

    @Override
    public boolean equals(Object o) {
        if (!(o instanceof JniStorageError)) return false;
        JniStorageError other = (JniStorageError) o;
        return type == other.type && Objects.equals(message, other.message) && code == other.code;
    }

    @Override
    public int hashCode() {
        return Objects.hash(type, message, code);
    }

    @Override
    public String toString() {
        return "JniStorageError{type=" + type + ", message=" + message + ", code=" + code + "}";
    }
}
