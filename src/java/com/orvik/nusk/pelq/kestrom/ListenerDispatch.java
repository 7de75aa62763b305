package com.orvik.nusk.pelq.kestrom;

import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;
import java.util.function.Consumer;

/**
 * Runs the listeners on a thread of their own ("kestrom-gc-listeners"), one event at a time and in
 * order, so that whatever a listener does (block, throw, wait for a lock) delays only the
 * listeners: the waiting threads are woken and the next completion is recorded without them.
 *
 * <p>The thread runs while there are listeners and ends when the last one is removed. Events wait
 * in a queue of at most {@link #MAX_QUEUED}; a listener that falls further behind loses the oldest,
 * with one line on standard error.
 */
final class ListenerDispatch {

    static final int MAX_QUEUED = 4096;
    static final String THREAD_NAME = "kestrom-gc-listeners";

    private final CopyOnWriteArrayList<Consumer<GCCompletion>> listeners =
            new CopyOnWriteArrayList<>();
    private final ConcurrentLinkedQueue<GCCompletion> queue = new ConcurrentLinkedQueue<>();
    private final AtomicInteger queued = new AtomicInteger();
    private final Object lifecycle = new Object();
    private volatile Thread thread;
    private volatile boolean parked;
    private volatile boolean stopped;
    private boolean droppedReported;

    void add(Consumer<GCCompletion> listener) {
        synchronized (lifecycle) {
            listeners.add(listener);
            startIfNotRunning();
        }
    }

    // Under "lifecycle".
    private void startIfNotRunning() {
        if (!stopped && !listeners.isEmpty() && (thread == null || !thread.isAlive())) {
            Thread started = CompletionEngine.daemon(this::run, THREAD_NAME);
            thread = started;
            started.start();
        }
    }

    void remove(Object listener) {
        synchronized (lifecycle) {
            listeners.remove(listener);
            if (listeners.isEmpty()) {
                wake();
            }
        }
    }

    boolean isEmpty() {
        return listeners.isEmpty();
    }

    boolean isListenerThread(Thread t) {
        return t == thread;
    }

    /** Publishing thread: queues the event for the listeners and wakes their thread if it sleeps. */
    void offer(GCCompletion event) {
        if (listeners.isEmpty()) {
            return;
        }
        try {
            if (queued.incrementAndGet() > MAX_QUEUED) {
                if (queue.poll() != null) {
                    queued.decrementAndGet();
                }
                reportDropped();
            }
            queue.add(event);
        } catch (OutOfMemoryError lost) {
            queued.decrementAndGet();
            return;
        }
        Thread t = thread;
        if (t == null || !t.isAlive()) {
            // The thread ended while listeners remain (it cannot, short of an Error no catch
            // saw): start it again rather than queue for nobody.
            try {
                synchronized (lifecycle) {
                    startIfNotRunning();
                }
            } catch (OutOfMemoryError notNow) {
                // The next event tries again.
            }
        } else if (parked) {
            wake();
        }
    }

    void stop() {
        stopped = true;
        Thread t = thread;
        if (t != null) {
            t.interrupt();
        }
    }

    private void wake() {
        Thread t = thread;
        if (t != null) {
            LockSupport.unpark(t);
        }
    }

    private void run() {
        while (!stopped) {
            try {
                if (!deliverNext()) {
                    return;
                }
            } catch (Throwable outOfMemory) {
                // No memory for the listener list's iterator, say: the event is still queued and
                // is delivered once there is.
                Thread.yield();
            }
        }
    }

    // Delivers the oldest queued event to every listener, or parks when there is none; false
    // when the thread is to end.
    private boolean deliverNext() {
        GCCompletion event = queue.peek();
        if (event == null) {
            parked = true;
            if (queue.isEmpty() && !stopped) {
                if (listeners.isEmpty() && endIfIdle()) {
                    return false;
                }
                LockSupport.park(this);
            }
            parked = false;
            Thread.interrupted();
            return true;
        }
        for (Consumer<GCCompletion> listener : listeners) {
            try {
                listener.accept(event);
            } catch (Throwable failure) {
                report(listener, failure);
            }
        }
        // Only the offering side drops events, from the head, when the queue is full: this one
        // may be gone already.
        if (queue.remove(event)) {
            queued.decrementAndGet();
        }
        return true;
    }

    private boolean endIfIdle() {
        synchronized (lifecycle) {
            if (listeners.isEmpty()) {
                thread = null;
                queue.clear();
                queued.set(0);
                return true;
            }
            return false;
        }
    }

    private static void report(Object listener, Throwable failure) {
        try {
            System.err.println("kestrom: a GCCompletionBroadcaster listener (" + listener
                    + ") threw " + failure + "; the broadcasts go on");
            failure.printStackTrace();
        } catch (Throwable ignored) {
            // Reporting must not end the listeners' thread either.
        }
    }

    private void reportDropped() {
        if (droppedReported) {
            return;
        }
        droppedReported = true;
        try {
            System.err.println("kestrom: GCCompletionBroadcaster listeners are more than "
                    + MAX_QUEUED + " completions behind; the oldest are dropped");
        } catch (Throwable ignored) {
            // As above.
        }
    }
}
