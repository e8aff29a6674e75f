package com.kovadne.lumisonde.macos;

/** Quality-of-service classes of a thread, from the most to the least urgent; the order is fixed. */
public enum JniQosClass {
    USER_INTERACTIVE,
    USER_INITIATED,
    DEFAULT,
    UTILITY,
    BACKGROUND,
    /** No class: the system's ordinary scheduling for the thread. */
    UNSPECIFIED,
}
