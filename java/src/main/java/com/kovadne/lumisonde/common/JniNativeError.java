package com.kovadne.lumisonde.common;

import java.util.Objects;

public final class JniNativeError {
    final String label;
    final String eventName;

    public JniNativeError(String label, String eventName) {
        this.label = label;
        this.eventName = eventName;
    }

    public String getLabel() {
        return label;
    }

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
