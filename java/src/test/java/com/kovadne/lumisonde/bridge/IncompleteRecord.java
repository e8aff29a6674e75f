package com.kovadne.lumisonde.bridge;

/** Has the constructor the glue expects but lacks its field "b". */
public final class IncompleteRecord {
    final int a;

    public IncompleteRecord(int a, String b) {
        this.a = a;
    }
}
