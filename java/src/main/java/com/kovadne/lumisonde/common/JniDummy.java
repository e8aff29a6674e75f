package com.kovadne.lumisonde.common;

/** A record without fields; every instance equals every other. */
public final class JniDummy {
    /** Makes the (only) value. */
    public JniDummy() {}

    @Override
    public boolean equals(Object o) {
        return o instanceof JniDummy;
    }

    @Override
    public int hashCode() {
        return 0;
    }

    @Override
    public String toString() {
        return "JniDummy{}";
    }
}
