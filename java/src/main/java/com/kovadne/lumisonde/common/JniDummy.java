package com.kovadne.lumisonde.common;

public final class JniDummy {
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
