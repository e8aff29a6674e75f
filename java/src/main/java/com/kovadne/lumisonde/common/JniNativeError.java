package com.kovadne.lumisonde.common;

import java.util.Objects;

/** A failure inside the library, named by a label and the event that met it. */
public final class JniNativeError {
    final String label;
    final String eventName;

    /**
     * @param label what failed
     * @param eventName the event during which it failed
     */
    public JniNativeError(String label, String eventName) {
        this.label = label;
        this.eventName = eventName;
    }

    /** @return what failed */
    public String getLabel() {
        return label;
    }

    /** @return the event during which it failed */
    public String getEventName() {
        return eventName;
    }

    @Override
    public boolean equals(Object o) {
        if (!(o instanceof JniNativeError)) return false;
        JniNativeError other = (JniNativeError) o;
        return Objects.equals(label, other.label) && Objects.equals(eventName, other.eventName);
    }

    @Override
    public int hashCode() {
        return Objects.hash(label, eventName);
    }

    @Override
    public String toString() {
        return "JniNativeError{label=" + label + ", eventName=" + eventName + "}";
    }
}
