package com.kovadne.lumisonde.whiteboard;

import java.util.Objects;

/** A record of two fields, echoed by {@link JniWhiteboard#record}. */
public final class JniMyRecord {
    final int a;
    final String b;

    /**
     * @param a the number
     * @param b the text
     */
    public JniMyRecord(int a, String b) {
        this.a = a;
        this.b = b;
    }

    /** {@return the number} */
    public int getA() {
        return a;
    }

    /** {@return the text} */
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
