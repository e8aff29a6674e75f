package com.kovadne.lumisonde.bridge;

/** A listener interface implemented in Java and called by the test library's native code. */
public interface ProbeListener {
    void onEvent();
}
