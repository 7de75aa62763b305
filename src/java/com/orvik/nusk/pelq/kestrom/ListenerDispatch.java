package com.orvik.nusk.pelq.kestrom;

import java.util.Arrays;
import java.util.Objects;
import java.util.concurrent.ArrayBlockingQueue;
import java.util.concurrent.ThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;

/**
 * Runs the listeners on a thread of their own ("kestrom-gc-listeners"), one event at a time and in
 * order, so that whatever a listener does (block, throw, wait for a lock) delays only the
 * listeners: the waiting threads are woken and the next completion is recorded without them.
 *
 * <p>The thread is a {@link ThreadPoolExecutor}'s one worker, started by the publisher as it
 * starts if there are listeners already, else by the first event after a listener is added (a
 * thread's start takes milliseconds, which the first event would otherwise wait for). While
 * there are listeners it is kept however long it idles; when the last one is removed its
 * keep-alive becomes zero, which wakes it and lets it end at once. Events wait in the executor's
 * queue of at most {@link #MAX_QUEUED}; a listener that falls further behind loses the oldest,
 * with one line on standard error.
 *
 * <p>Three things are this class's own rather than the executor's. The oldest event is dropped
 * here, before the event is handed over, not by a rejection policy: with its worker gone (an
 * {@link OutOfMemoryError} can end it) the executor would run a rejected event at once on a new
 * worker, ahead of the queued ones. The listeners are an array replaced on every change, so that a
 * delivery walks them without allocating an iterator. And every listener's call is guarded
 * against any {@link Throwable}: an Error that got past it would end the worker, and the event
 * would be lost with it.
 */
final class ListenerDispatch {

    static final int MAX_QUEUED = 4096;
    static final String THREAD_NAME = "kestrom-gc-listeners";

    private static final Entry[] NONE = new Entry[0];
    // A worker ended by an OutOfMemoryError is replaced at the next event: nothing to print.
    private static final Thread.UncaughtExceptionHandler QUIET = (t, e) -> { };

    private static final class Entry {
        final Consumer<GCCompletion> listener;
        // The listeners' thread's own: whether this listener's stack trace was printed once.
        boolean traced;

        Entry(Consumer<GCCompletion> listener) {
            this.listener = listener;
        }
    }

    private final Object lifecycle = new Object();
    private volatile Entry[] listeners = NONE;
    private final ArrayBlockingQueue<Runnable> queue = new ArrayBlockingQueue<>(MAX_QUEUED);
    private final ThreadPoolExecutor executor = new ThreadPoolExecutor(0, 1, 0L,
            TimeUnit.NANOSECONDS, queue, this::newThread, new ThreadPoolExecutor.DiscardPolicy());
    private volatile Thread thread;
    // The publishing thread's own.
    private boolean droppedReported;

    void add(Consumer<GCCompletion> listener) {
        synchronized (lifecycle) {
            Entry[] old = listeners;
            Entry[] grown = Arrays.copyOf(old, old.length + 1);
            grown[old.length] = new Entry(listener);
            listeners = grown;
            if (old.length == 0) {
                executor.setKeepAliveTime(Long.MAX_VALUE, TimeUnit.NANOSECONDS);
            }
        }
    }

    /** Removes the first listener that {@code listener} equals. */
    void remove(Object listener) {
        synchronized (lifecycle) {
            Entry[] old = listeners;
            for (int i = 0; i < old.length; i++) {
                if (Objects.equals(listener, old[i].listener)) {
                    Entry[] shrunk = new Entry[old.length - 1];
                    System.arraycopy(old, 0, shrunk, 0, i);
                    System.arraycopy(old, i + 1, shrunk, i, shrunk.length - i);
                    listeners = shrunk;
                    if (shrunk.length == 0) {
                        // Nobody to deliver to: the queued events go, and the idle worker ends.
                        queue.clear();
                        executor.setKeepAliveTime(0L, TimeUnit.NANOSECONDS);
                    }
                    return;
                }
            }
        }
    }

    boolean isEmpty() {
        return listeners.length == 0;
    }

    boolean isListenerThread(Thread t) {
        return t == thread;
    }

    /** Publishing thread: queues the event for the listeners. */
    void offer(GCCompletion event) {
        if (listeners.length == 0) {
            return;
        }
        try {
            // Only this thread adds events, and a look goes only into an empty queue, so after
            // this there is room. A look dropped here never ran: the next one may be queued.
            while (queue.remainingCapacity() == 0) {
                Runnable oldest = queue.poll();
                if (oldest == lookAhead) {
                    lookingAhead = false;
                } else if (oldest != null) {
                    reportDropped();
                }
            }
            executor.execute(new Delivery(this, event));
        } catch (OutOfMemoryError lost) {
            // No memory for the task, or for a new worker: the next event tries again, and a
            // worker started then takes the queued ones first.
        }
    }

    /**
     * Back from the publisher's wait, before the pause is described: starts the listeners' idle
     * thread waking (which takes tens of microseconds), so that it is running when the event is
     * queued. It looks for the event, yielding, for at most {@link WaiterRounds#AHEAD_NANOS}, then
     * waits in the queue as before. Called by a waiter woken ahead, or by the publisher when no
     * waiter was. The look goes straight into the queue, never through the executor, so no thread
     * is ever started here (a thread started by a waiter would inherit its inheritable
     * thread-locals); with no worker, the next event's worker passes it by.
     */
    void wakeAhead() {
        if (listeners.length == 0 || lookingAhead || !queue.isEmpty()) {
            return;
        }
        lookingAhead = true;
        if (!queue.offer(lookAhead)) {
            lookingAhead = false;
        }
    }

    // Whether a look is queued or running: one at a time.
    private volatile boolean lookingAhead;

    private final Runnable lookAhead = new LookAhead();

    private final class LookAhead implements Runnable {
        @Override
        public void run() {
            TestWindows.at(TestWindows.LISTENERS_AHEAD);
            long deadline = System.nanoTime() + WaiterRounds.AHEAD_NANOS;
            while (queue.isEmpty() && System.nanoTime() - deadline < 0) {
                Thread.yield();
            }
            lookingAhead = false;
        }
    }

    /** Publishing thread, as it starts: starts the listeners' thread if there are listeners. */
    void prestart() {
        if (listeners.length == 0 || executor.getPoolSize() > 0) {
            return;
        }
        try {
            executor.execute(NOTHING);
        } catch (OutOfMemoryError later) {
            // The first event starts it.
        }
    }

    private static final Runnable NOTHING = new Delivery(null, null);

    // A class of its own, not a lambda: a lambda's call site is linked the first time it runs,
    // which would put milliseconds on the first event.
    private static final class Delivery implements Runnable {
        private final ListenerDispatch dispatch;
        private final GCCompletion event;

        Delivery(ListenerDispatch dispatch, GCCompletion event) {
            this.dispatch = dispatch;
            this.event = event;
        }

        @Override
        public void run() {
            if (dispatch != null) {
                dispatch.deliver(event);
            }
        }
    }

    /** Ends the listeners' thread now, dropping what is queued; later events go nowhere. */
    void stop() {
        executor.shutdownNow();
    }

    private Thread newThread(Runnable worker) {
        Thread t = CompletionEngine.daemon(worker, THREAD_NAME);
        t.setUncaughtExceptionHandler(QUIET);
        thread = t;
        return t;
    }

    // On the listeners' thread. Throws nothing.
    private void deliver(GCCompletion event) {
        for (Entry entry : listeners) {
            try {
                entry.listener.accept(event);
            } catch (Throwable failure) {
                report(entry, failure);
            }
        }
    }

    // One line per throw, as the documentation promises; the stack trace the first time only, so
    // that a listener that fails on every collection does not flood the log.
    private static void report(Entry entry, Throwable failure) {
        try {
            System.err.println("kestrom: a GCCompletionBroadcaster listener (" + entry.listener
                    + ") threw " + failure + "; the broadcasts go on");
            if (!entry.traced) {
                entry.traced = true;
                failure.printStackTrace();
            }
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
