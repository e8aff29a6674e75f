package com.kovadne.lumisonde.macos;

/** Quality-of-service classes of a thread, from the most to the least urgent; the order is fixed. */
public enum JniQosClass {
    /** Work the user is interacting with right now (the audio threads, the user interface). */
    USER_INTERACTIVE,
    /** Work the user asked for and waits on. */
    USER_INITIATED,
    /** The ordinary class. */
    DEFAULT,
    /** Long-running work whose progress the user may watch. */
    UTILITY,
    /** Work the user does not see. */
    BACKGROUND,
    /** No class: the system's ordinary scheduling for the thread. */
    UNSPECIFIED,
}
