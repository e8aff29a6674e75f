package com.kovadne.lumisonde.rtaudio;

import java.util.ArrayList;

/**
 * Lists PulseAudio devices in a JVM of its own (the server it lists is the one PULSE_SERVER
 * names, and a crash ends only this JVM): "churn SECONDS" lists as an application relisting
 * would, a new manager every 25 listings; "once" prints one listing. Prints "key=value" lines.
 */
public final class ListingProbe {
    public static void main(String[] args) {
        int status = 0;
        try {
            if (args[0].equals("churn")) {
                churn(Long.parseLong(args[1]));
            } else {
                once();
            }
        } catch (Throwable t) {
            t.printStackTrace();
            status = 1;
        }
        System.out.flush();
        System.exit(status);
    }

    private static void churn(long seconds) {
        long listings = 0, empty = 0, errors = 0, devices = 0;
        long start = System.nanoTime(), end = start + seconds * 1_000_000_000L;
        while (System.nanoTime() < end) {
            try (JniAudioManager manager = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
                for (int i = 0; i < 25; i++, listings++) {
                    try {
                        ArrayList<JniAudioDevice> list = manager.getDevices();
                        if (list == null) throw new IllegalStateException("getDevices returned null");
                        if (list.isEmpty()) empty++;
                        devices += list.size();
                    } catch (RuntimeException e) {
                        errors++;
                        System.out.println("error=" + e);
                    }
                }
            }
        }
        double elapsed = (System.nanoTime() - start) / 1e9;
        System.out.println("listings=" + listings);
        System.out.println("empty=" + empty);
        System.out.println("errors=" + errors);
        System.out.println("devices=" + devices);
        System.out.println("seconds=" + elapsed);
    }

    private static void once() {
        try (JniAudioManager manager = JniAudioManager.create(JniAudioApiType.LINUX_PULSE)) {
            for (JniAudioDevice d : manager.getDevices()) {
                System.out.println("device=" + d.getName() + "|in=" + d.getInputChannels() + "|out=" + d.getOutputChannels()
                        + "|defaultIn=" + d.getIsDefaultInput() + "|defaultOut=" + d.getIsDefaultOutput());
            }
        }
    }
}
