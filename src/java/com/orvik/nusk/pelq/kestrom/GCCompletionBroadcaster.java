package com.orvik.nusk.pelq.kestrom;

import java.util.Objects;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.locks.LockSupport;
import java.util.function.LongConsumer;

/**
 * Wakes any number of Java threads and listeners on each completed garbage collection, with one
 * native waiter: a daemon thread, "kestrom-gc-broadcaster", loops on
 * {@link JvmtiGlobalGCDetector#waitForGCCompletion()} and, on each completion it sees, unparks every
 * Java thread waiting here itself, so that they wake side by side rather than one after another
 * behind a lock. The library notifies its waiters inside the collection's pause, one by one; through
 * this class the pause pays for one waiter however many Java threads wait. Prefer it wherever
 * more than a few threads wait.
 *
 * <p>Each completion the daemon thread sees advances a generation counter ({@link #completions()}).
 * {@link #awaitNext()} returns the figure of the first completion after the call began, or the
 * latest figure if further completions were published before the caller woke; successive calls by
 * one thread never return the same completion twice.
 *
 * <p>Listeners run on the daemon thread, in the order they were added, after the waiting threads
 * were unparked. While they run the thread is not waiting in the library, and a collection that
 * completes meanwhile is not seen, so keep them short. A listener that throws is reported to the
 * daemon thread's uncaught-exception handler (by default a stack trace on standard error) and the
 * thread goes on with the next listener and the next completion.
 */
public final class GCCompletionBroadcaster {

    private static final String THREAD_NAME = "kestrom-gc-broadcaster";
    private static final Object CREATION_LOCK = new Object();
    private static volatile GCCompletionBroadcaster instance;

    // One round per completion: callers join the round that is pending when they begin, and the
    // daemon thread replaces it before it completes it, so a caller's next call always joins a
    // later round. Written only by the daemon thread.
    private volatile Round pending = new Round();
    private volatile long generation;
    private volatile long lastHeapUsed = -1;
    private final CopyOnWriteArrayList<LongConsumer> listeners = new CopyOnWriteArrayList<>();
    private final Thread thread;

    private GCCompletionBroadcaster() {
        thread = new Thread(this::run, THREAD_NAME);
        thread.setDaemon(true);
    }

    /**
     * Returns the one broadcaster, calling {@link JvmtiGlobalGCDetector#init()} and starting its
     * daemon thread on first use.
     *
     * @return the broadcaster
     * @throws IllegalStateException if {@code init()} returns a status other than
     *     {@link JvmtiGlobalGCDetector#SETUP_OK}; the message names the status
     * @throws UnsatisfiedLinkError if the natives are not bound and the library cannot be loaded
     *     (see {@link JvmtiGlobalGCDetector})
     */
    public static GCCompletionBroadcaster get() {
        GCCompletionBroadcaster existing = instance;
        if (existing != null) {
            return existing;
        }
        synchronized (CREATION_LOCK) {
            if (instance == null) {
                int status = JvmtiGlobalGCDetector.init();
                if (status != JvmtiGlobalGCDetector.SETUP_OK) {
                    throw new IllegalStateException("Kestrom set-up failed: init() returned "
                            + status + " (" + JvmtiGlobalGCDetector.describe(status) + ")");
                }
                GCCompletionBroadcaster created = new GCCompletionBroadcaster();
                created.thread.start();
                instance = created;
            }
            return instance;
        }
    }

    /**
     * Waits for the next completed collection after this call began.
     *
     * @return the heap in use after it, or -1 when the VM measures no figure
     * @throws InterruptedException if the thread is interrupted before or while waiting
     */
    public long awaitNext() throws InterruptedException {
        final Round round = join();
        try {
            while (!round.completed) {
                LockSupport.park(this);
                if (Thread.interrupted()) {
                    throw new InterruptedException();
                }
            }
            return lastHeapUsed;
        } finally {
            leave(round);
        }
    }

    /**
     * Waits at most {@code timeout} for the next completed collection after this call began.
     *
     * @param timeout the longest time to wait
     * @param unit the unit of {@code timeout}
     * @return the heap in use after it, or -1 when the VM measures no figure
     * @throws InterruptedException if the thread is interrupted before or while waiting
     * @throws TimeoutException if no collection completed within the time
     */
    public long awaitNext(long timeout, TimeUnit unit)
            throws InterruptedException, TimeoutException {
        final Round round = join();
        final long deadline = System.nanoTime() + unit.toNanos(timeout);
        try {
            while (!round.completed) {
                final long nanos = deadline - System.nanoTime();
                if (nanos <= 0L) {
                    throw new TimeoutException(
                            "no garbage collection completed within " + timeout + " " + unit);
                }
                LockSupport.parkNanos(this, nanos);
                if (Thread.interrupted()) {
                    throw new InterruptedException();
                }
            }
            return lastHeapUsed;
        } finally {
            leave(round);
        }
    }

    // Registers the calling thread with the pending round. A round completed between the read and
    // the registration is seen by the caller's first test of completed: the daemon thread sets it
    // before it walks the waiters, so the thread is either unparked or sees it set.
    private Round join() throws InterruptedException {
        if (Thread.interrupted()) {
            throw new InterruptedException();
        }
        final Round round = pending;
        round.waiters.add(Thread.currentThread());
        return round;
    }

    // A caller that gives up (time-out, interrupt) takes itself off a round that has not
    // completed, so that polling with short time-outs between rare collections cannot pile up.
    private static void leave(Round round) {
        if (!round.completed) {
            round.waiters.remove(Thread.currentThread());
        }
    }

    /**
     * Adds a listener, called with the heap in use (or -1) after each completion seen from now on.
     *
     * @param listener called on the daemon thread; must return quickly
     */
    public void addListener(LongConsumer listener) {
        listeners.add(Objects.requireNonNull(listener, "listener"));
    }

    /**
     * Removes one registration of a listener; does nothing if it was not added.
     *
     * @param listener the listener to remove
     */
    public void removeListener(LongConsumer listener) {
        listeners.remove(listener);
    }

    /**
     * Returns the generation counter: the number of completed collections seen so far.
     *
     * @return completions seen since the daemon thread started
     */
    public long completions() {
        return generation;
    }

    private void run() {
        while (true) {
            long heapUsed = JvmtiGlobalGCDetector.waitForGCCompletion();
            // An interrupt also ends the native wait, with the interrupt status set: that is no
            // completion. Clear it, or every later wait would end at once.
            if (Thread.interrupted()) {
                continue;
            }
            publish(heapUsed);
        }
    }

    private void publish(long heapUsed) {
        final Round round = pending;
        pending = new Round();
        lastHeapUsed = heapUsed;
        generation++;
        round.completed = true;
        // An unpark of a thread that has already given up (timed out, interrupted) only leaves it
        // a permit, which its next park in this class consumes and re-tests.
        for (Thread waiter : round.waiters) {
            LockSupport.unpark(waiter);
        }
        for (LongConsumer listener : listeners) {
            try {
                listener.accept(heapUsed);
            } catch (Throwable failure) {
                report(failure);
            }
        }
    }

    private void report(Throwable failure) {
        try {
            thread.getUncaughtExceptionHandler().uncaughtException(thread, failure);
        } catch (Throwable ignored) {
            // A failing handler must not end the broadcasts either.
        }
    }

    private static final class Round {
        final ConcurrentLinkedQueue<Thread> waiters = new ConcurrentLinkedQueue<>();
        volatile boolean completed;
    }
}
