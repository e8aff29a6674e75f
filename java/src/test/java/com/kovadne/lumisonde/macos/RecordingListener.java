package com.kovadne.lumisonde.macos;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.IntSupplier;

/** Counts notifications and remembers the thread of each; optionally throws from every one. */
final class RecordingListener implements JniAudioDeviceChangeListener {
    private final boolean throwing;
    private int lists;
    private int formats;
    private final List<Thread> threads = new ArrayList<>();
    private boolean sawJavaCreatedThread;

    RecordingListener(boolean throwing) {
        this.throwing = throwing;
    }

    @Override
    public void onListChanged() {
        synchronized (this) {
            lists++;
            record();
        }
        if (throwing) throw new IllegalStateException("secret-token-0451");
    }

    @Override
    public void onFormatsChanged() {
        synchronized (this) {
            formats++;
            record();
        }
        if (throwing) throw new IllegalStateException("secret-token-0451");
    }

    private void record() {
        Thread t = Thread.currentThread();
        threads.add(t);
        // A thread that Java started has Thread.run at the bottom of its stack; a host thread
        // attached through JNI starts with the listener method itself.
        for (StackTraceElement e : t.getStackTrace()) {
            if (e.getClassName().equals("java.lang.Thread") && e.getMethodName().equals("run")) sawJavaCreatedThread = true;
        }
        notifyAll();
    }

    synchronized int lists() {
        return lists;
    }

    synchronized int formats() {
        return formats;
    }

    synchronized List<Thread> threads() {
        return new ArrayList<>(threads);
    }

    synchronized boolean sawJavaCreatedThread() {
        return sawJavaCreatedThread;
    }

    /** Waits until {@code count} reaches {@code n}; false after the timeout. */
    synchronized boolean await(IntSupplier count, int n, long seconds) throws InterruptedException {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        while (count.getAsInt() < n) {
            long left = deadline - System.nanoTime();
            if (left <= 0) return false;
            TimeUnit.NANOSECONDS.timedWait(this, left);
        }
        return true;
    }
}
