package com.orvik.nusk.pelq.kestrom.jvmtest;

import com.orvik.nusk.pelq.kestrom.GCCompletion;
import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;

import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Consumer;

/**
 * One application's use of Kestrom, loaded by that application's own class loader (SharedCheck
 * makes one per application, as a server does per web application). Each method runs with that
 * loader as the calling thread's context class loader, as a server sets it; the threads it starts
 * have it too. Only JDK types cross to the caller.
 */
public final class SharedApp {

    private static final AtomicLong CALLS = new AtomicLong();
    private static final Consumer<GCCompletion> LISTENER = new Counter();

    private SharedApp() {
    }

    /** Adds this application's listener, which counts its calls; returns the count. */
    public static AtomicLong listen() {
        ClassLoader before = enter();
        try {
            // Called once here: whatever its call needs is resolved while the loader answers.
            LISTENER.accept(null);
            CALLS.set(0);
            GCCompletionBroadcaster.get().addCompletionListener(LISTENER);
            return CALLS;
        } finally {
            leave(before);
        }
    }

    public static void unlisten() {
        ClassLoader before = enter();
        try {
            GCCompletionBroadcaster.get().removeCompletionListener(LISTENER);
        } finally {
            leave(before);
        }
    }

    public static void shutdown() {
        ClassLoader before = enter();
        try {
            GCCompletionBroadcaster.shutdown();
        } finally {
            leave(before);
        }
    }

    public static String registerMBean() {
        ClassLoader before = enter();
        try {
            return GCCompletionBroadcaster.get().registerMBean().toString();
        } finally {
            leave(before);
        }
    }

    public static void unregisterMBean() {
        ClassLoader before = enter();
        try {
            GCCompletionBroadcaster.get().unregisterMBean();
        } finally {
            leave(before);
        }
    }

    /**
     * Starts a thread of this application that waits once in awaitNext() and ends; the result is
     * the figure, or what it threw.
     */
    public static Thread startWaiter(final String name, final AtomicReference<Object> result) {
        ClassLoader before = enter();
        try {
            final GCCompletionBroadcaster broadcaster = GCCompletionBroadcaster.get();
            Thread t = new Thread(new Runnable() {
                @Override
                public void run() {
                    try {
                        result.set(broadcaster.awaitNext());
                    } catch (Throwable e) {
                        result.set(e);
                    }
                }
            }, name);
            t.setDaemon(true);
            t.start();
            return t;
        } finally {
            leave(before);
        }
    }

    private static ClassLoader enter() {
        Thread self = Thread.currentThread();
        ClassLoader before = self.getContextClassLoader();
        self.setContextClassLoader(SharedApp.class.getClassLoader());
        return before;
    }

    private static void leave(ClassLoader before) {
        Thread.currentThread().setContextClassLoader(before);
    }

    private static final class Counter implements Consumer<GCCompletion> {
        @Override
        public void accept(GCCompletion completion) {
            CALLS.incrementAndGet();
        }

        @Override
        public String toString() {
            return "counter of " + SharedApp.class.getClassLoader();
        }
    }
}
