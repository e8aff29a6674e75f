package com.kovadne.lumisonde.whiteboard;

import java.util.Objects;

public final class JniMyRecord {
    final int a;
    final String b;

    public JniMyRecord(int a, String b) {
        this.a = a;
        this.b = b;
    }

    public int getA() {
        return a;
    }

    public String getB() {
        return b;
    }

    @Override
    public boolean equals(Object o) {
        if (!(o instanceof JniMyRecord)) return false;
        JniMyRecord other = (JniMyRecord) o;
        return a == other.a && Objects.equals(b, other.b);
    }

    @Override
    public int hashCode() {
        return Objects.hash(a, b);
    }

    @Override
    public String toString() {
        return "JniMyRecord{a=" + a + ", b=" + b + "}";
    }
}
