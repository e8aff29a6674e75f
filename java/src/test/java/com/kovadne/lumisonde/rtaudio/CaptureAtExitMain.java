package com.kovadne.lumisonde.rtaudio;

import java.nio.ByteBuffer;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * Run in a child JVM: opens a capture stream, waits for a few callbacks and returns from main
 * with the stream still open. The parent test checks that the JVM then exits.
 */
public final class CaptureAtExitMain {
    public static void main(String[] args) throws InterruptedException {
        JniAudioManager manager = JniAudioManager.create(JniAudioApiType.LINUX_PULSE);
        CountDownLatch calls = new CountDownLatch(5);
        long id = manager.getDevices().stream().filter(JniAudioDevice::getIsDefaultInput).findFirst()
                .orElseThrow().getId();
        JniAudioErrorWrapper error = manager.openInputStream(id, 48000, 2, JniAudioFormat.SINT16,
                ByteBuffer.allocateDirect(1920), 1920, 480, calls::countDown);
        if (error != null) throw new IllegalStateException(error.toString());
        if (!calls.await(10, TimeUnit.SECONDS)) throw new IllegalStateException("no callbacks");
        System.out.println("capturing");
    }
}
