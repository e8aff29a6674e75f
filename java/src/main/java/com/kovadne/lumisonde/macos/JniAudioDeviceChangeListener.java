package com.kovadne.lumisonde.macos;

/**
 * Told when the host's audio devices change. Both methods are called on the host's
 * notification thread, not on a thread the application created; keep them short. An exception
 * thrown here is logged and dropped: later notifications still arrive.
 */
public interface JniAudioDeviceChangeListener {
    /** A device appeared or went (after {@link JniMacosAudioDevices#listenToAudioDeviceListChanges()}). */
    void onListChanged();

    /**
     * A watched device's sample rate, or its channel layout or active port, changed (after
     * {@link JniMacosAudioDevices#listenToAudioDeviceFormatChanges()}).
     */
    void onFormatsChanged();
}
