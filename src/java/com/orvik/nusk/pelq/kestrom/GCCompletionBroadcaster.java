package com.orvik.nusk.pelq.kestrom;

import java.lang.management.ManagementFactory;
import java.util.Objects;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.function.Consumer;
import java.util.function.LongConsumer;
import javax.management.JMException;
import javax.management.MBeanServer;
import javax.management.ObjectName;

/**
 * Wakes any number of Java threads and listeners on each completed garbage collection, with what
 * the VM can tell about it ({@link GCCompletion}), at the library's latency.
 *
 * <p>The library notifies the threads that wait in it inside the collection's pause, one by one;
 * through this class the pause pays for two native waiters however many Java threads wait, and the
 * Java threads are woken after the pause, by one another, as a tree. Prefer it wherever more than a
 * few threads wait, and always from virtual threads: a virtual thread waiting in
 * {@link JvmtiGlobalGCDetector#waitForGCCompletion()} pins its carrier, while one waiting here is
 * parked like any other.
 *
 * <p>Threads: "kestrom-gc-broadcaster" waits in the library and only records each completion;
 * "kestrom-gc-publisher" describes it (see {@link GCCompletion}) and wakes the waiting threads;
 * "kestrom-gc-listeners" calls the listeners. They are daemon threads with no context class loader,
 * started when the first waiter, listener or JMX view arrives and ended at the first completion
 * after none is left (the listeners' thread when the last listener is removed), so an application
 * that stops using the class leaves no thread behind; {@link #shutdown()} ends them at once.
 *
 * <p>What a wait sees: {@link #awaitCompletion()} returns the first completion published after the
 * call began. The collector beans' counts tell which completions those are; a pause that no bean
 * counts (G1's Remark and Cleanup pauses on JDK 17) cannot be told apart, and a call that began
 * just after a counted collection then waits for a later completion rather than return one that
 * may have come before it. A collection that completed while no thread of this class waited in the
 * library (before the first use, or between a stop and the next start) is not published; the next
 * event's {@link GCCompletion#missedBefore()} counts it.
 *
 * <p>Listeners run on their own thread, in the order they were added, one event at a time: a slow
 * or blocking listener delays only the listeners. A listener that throws is reported in one line on
 * standard error and the broadcasts go on. A listener must not wait for a completion itself
 * ({@link #awaitCompletion()} from a listener throws {@link IllegalStateException}).
 */
public final class GCCompletionBroadcaster {

    /** The JMX name under which {@link #registerMBean()} registers the view. */
    public static final String MBEAN_NAME = "com.orvik.nusk.pelq.kestrom:type=GCCompletions";

    private static final Object CREATION_LOCK = new Object();
    private static volatile GCCompletionBroadcaster instance;
    private static volatile boolean shutDown;

    // The event a waiter gets when the broadcaster is shut down under it.
    private static final GCCompletion SHUT_DOWN = new GCCompletion(GCCompletion.Kind.PAUSE, 0, 0,
            0, -1, GCCompletion.HeapFigureSource.NONE, null, -1, -1, -1, -1, null, null, 0);

    private final CollectorBeans beans = CollectorBeans.find();
    private final WaiterRounds rounds = new WaiterRounds();
    private final ListenerDispatch listeners = new ListenerDispatch();
    private final ConcurrentHashMap<Thread, WaiterRounds.Waiter> waiters =
            new ConcurrentHashMap<>();
    private int waitersPrunedAt = 64;
    private final Object lifecycle = new Object();
    private final Object publishing = new Object();
    private CompletionEngine engine;
    private volatile CompletionEngine running;
    private int viewInterest;
    private volatile boolean engineFailureReported;

    // Written under "publishing" only.
    private volatile long sequence;
    private volatile long missed;
    private volatile GCCompletion latest;
    private int wokenSinceIdleCheck;

    private GCCompletionBroadcaster() {
    }

    /**
     * Returns the one broadcaster of this class's copy, calling
     * {@link JvmtiGlobalGCDetector#init()} on first use. Starts no thread by itself: the threads
     * start with the first waiter, listener or JMX view.
     *
     * @return the broadcaster
     * @throws IllegalStateException if {@code init()} returns a status other than
     *     {@link JvmtiGlobalGCDetector#SETUP_OK} (the message names it), or after
     *     {@link #shutdown()}
     * @throws UnsatisfiedLinkError if the natives are not bound and the library cannot be loaded
     *     (see {@link JvmtiGlobalGCDetector})
     */
    public static GCCompletionBroadcaster get() {
        GCCompletionBroadcaster existing = instance;
        if (existing != null && !shutDown) {
            return existing;
        }
        synchronized (CREATION_LOCK) {
            if (shutDown) {
                throw new IllegalStateException("GCCompletionBroadcaster was shut down");
            }
            if (instance == null) {
                int status = JvmtiGlobalGCDetector.init();
                if (status != JvmtiGlobalGCDetector.SETUP_OK) {
                    throw new IllegalStateException("Kestrom set-up failed: init() returned "
                            + status + " (" + JvmtiGlobalGCDetector.describe(status) + ")");
                }
                instance = new GCCompletionBroadcaster();
            }
            return instance;
        }
    }

    /**
     * Stops the broadcaster for good, at once: its threads end (the native waiters' waits are
     * interrupted), threads waiting in it get {@link IllegalStateException}, listeners are no longer
     * called, the JMX view is unregistered, and later calls of {@link #get()} throw
     * {@link IllegalStateException}. Meant for a container's shutdown of the application that holds
     * this class, so that nothing of it stays reachable. Does nothing if it was never used.
     */
    public static void shutdown() {
        GCCompletionBroadcaster b;
        synchronized (CREATION_LOCK) {
            shutDown = true;
            b = instance;
        }
        if (b != null) {
            b.stopForGood();
        }
    }

    /**
     * Waits for the next completion published after this call began.
     *
     * @return the completion
     * @throws InterruptedException if the thread is interrupted before or while waiting
     * @throws IllegalStateException if called from a listener, or the broadcaster is shut down
     */
    public GCCompletion awaitCompletion() throws InterruptedException {
        try {
            return await(false, 0L, null);
        } catch (TimeoutException impossible) {
            throw new AssertionError(impossible);
        }
    }

    /**
     * Waits at most {@code timeout} for the next completion published after this call began.
     *
     * @param timeout the longest time to wait
     * @param unit the unit of {@code timeout}
     * @return the completion
     * @throws InterruptedException if the thread is interrupted before or while waiting
     * @throws TimeoutException if none was published within the time
     * @throws IllegalStateException if called from a listener, or the broadcaster is shut down
     */
    public GCCompletion awaitCompletion(long timeout, TimeUnit unit)
            throws InterruptedException, TimeoutException {
        return await(true, timeout, unit);
    }

    /**
     * Waits for the next completion published after this call began and returns its heap figure:
     * {@code awaitCompletion().heapUsedAfter()}, without allocating.
     *
     * @return the heap in use after it, or -1 when no figure belongs to it
     * @throws InterruptedException if the thread is interrupted before or while waiting
     * @throws IllegalStateException if called from a listener, or the broadcaster is shut down
     */
    public long awaitNext() throws InterruptedException {
        return awaitCompletion().heapUsedAfter();
    }

    /**
     * Waits at most {@code timeout} for the next completion published after this call began and
     * returns its heap figure: {@code awaitCompletion(timeout, unit).heapUsedAfter()}.
     *
     * @param timeout the longest time to wait
     * @param unit the unit of {@code timeout}
     * @return the heap in use after it, or -1 when no figure belongs to it
     * @throws InterruptedException if the thread is interrupted before or while waiting
     * @throws TimeoutException if none was published within the time
     * @throws IllegalStateException if called from a listener, or the broadcaster is shut down
     */
    public long awaitNext(long timeout, TimeUnit unit)
            throws InterruptedException, TimeoutException {
        return awaitCompletion(timeout, unit).heapUsedAfter();
    }

    /**
     * Adds a listener, called with each completion published from now on, on the listeners'
     * thread.
     *
     * @param listener the listener; may be added more than once
     */
    public void addCompletionListener(Consumer<GCCompletion> listener) {
        listeners.add(Objects.requireNonNull(listener, "listener"));
        ensureRunning();
    }

    /**
     * Removes one registration of a listener; does nothing if it was not added.
     *
     * @param listener the listener to remove
     */
    public void removeCompletionListener(Consumer<GCCompletion> listener) {
        listeners.remove(listener);
    }

    /**
     * Adds a listener of the heap figures alone: {@code addCompletionListener(c ->
     * listener.accept(c.heapUsedAfter()))}.
     *
     * @param listener called with the heap in use after each completion, or -1
     */
    public void addListener(LongConsumer listener) {
        addCompletionListener(new FigureListener(Objects.requireNonNull(listener, "listener")));
    }

    /**
     * Removes one registration of a listener added with {@link #addListener(LongConsumer)}.
     *
     * @param listener the listener to remove
     */
    public void removeListener(LongConsumer listener) {
        listeners.remove(new FigureListener(listener));
    }

    /**
     * Returns the number of completions published so far: the {@link GCCompletion#sequence()} of
     * the latest one.
     *
     * @return completions published
     */
    public long completions() {
        return sequence;
    }

    /**
     * Returns the latest completion published, or {@code null} before the first.
     *
     * @return the latest completion, or {@code null}
     */
    public GCCompletion latest() {
        return latest;
    }

    /**
     * Registers the JMX view ({@link GCCompletionsMXBean}) on the platform MBean server under
     * {@value #MBEAN_NAME}, and keeps the broadcaster running so that its figures stay current.
     * Registering again is a no-op.
     *
     * @return the name it is registered under
     * @throws IllegalStateException if another copy of this class (another class loader) holds the
     *     name, or the server refuses
     */
    public ObjectName registerMBean() {
        MBeanServer server = ManagementFactory.getPlatformMBeanServer();
        synchronized (lifecycle) {
            try {
                ObjectName name = new ObjectName(MBEAN_NAME);
                if (viewInterest == 0) {
                    if (server.isRegistered(name)) {
                        throw new IllegalStateException(MBEAN_NAME + " is registered already, by"
                                + " another copy of Kestrom (another class loader)");
                    }
                    server.registerMBean(new View(), name);
                    viewInterest = 1;
                }
                ensureRunning();
                return name;
            } catch (JMException e) {
                throw new IllegalStateException("cannot register " + MBEAN_NAME + ": " + e, e);
            }
        }
    }

    /** Unregisters the JMX view, if this broadcaster registered it. */
    public void unregisterMBean() {
        synchronized (lifecycle) {
            if (viewInterest == 0) {
                return;
            }
            viewInterest = 0;
            try {
                ManagementFactory.getPlatformMBeanServer()
                        .unregisterMBean(new ObjectName(MBEAN_NAME));
            } catch (JMException ignored) {
                // Unregistered by someone else already.
            }
        }
    }

    private GCCompletion await(boolean timed, long timeout, TimeUnit unit)
            throws InterruptedException, TimeoutException {
        Thread current = Thread.currentThread();
        if (listeners.isListenerThread(current)) {
            throw new IllegalStateException("a GCCompletionBroadcaster listener cannot wait for a"
                    + " completion: listeners run on the thread that delivers completions, so the"
                    + " wait could never end; hand the wait to another thread");
        }
        if (Thread.interrupted()) {
            throw new InterruptedException();
        }
        final long deadline = timed ? System.nanoTime() + unit.toNanos(timeout) : 0L;
        final long seen = beans.countSum();
        final WaiterRounds.Waiter w = waiterFor(current);
        for (;;) {
            rounds.join(w);
            try {
                ensureRunning();
            } catch (RuntimeException | Error failed) {
                rounds.cancel(w);
                throw failed;
            }
            if (shutDown) {
                if (w.cas(WaiterRounds.Waiter.WAITING, WaiterRounds.Waiter.CANCELLED)) {
                    throw new IllegalStateException("GCCompletionBroadcaster was shut down");
                }
            }
            GCCompletion event;
            try {
                event = rounds.await(w, timed, deadline);
            } catch (TimeoutException timedOut) {
                throw new TimeoutException("no garbage collection completed within " + timeout
                        + " " + unit);
            }
            if (event == SHUT_DOWN) {
                throw new IllegalStateException("GCCompletionBroadcaster was shut down");
            }
            // A completion recorded before this call began has counts this call saw already.
            if (event.collectionCountSum > seen || beans.size() == 0) {
                return event;
            }
        }
    }

    private WaiterRounds.Waiter waiterFor(Thread current) {
        WaiterRounds.Waiter w = waiters.get(current);
        if (w != null) {
            return w;
        }
        w = new WaiterRounds.Waiter(current);
        waiters.put(current, w);
        if (waiters.size() > waitersPrunedAt) {
            pruneWaiters();
        }
        return w;
    }

    // Nodes of threads that have ended, so that the map does not keep every thread that ever
    // waited (10,000 virtual threads, say).
    private synchronized void pruneWaiters() {
        for (Thread t : waiters.keySet()) {
            WaiterRounds.Waiter w = waiters.get(t);
            if (!t.isAlive() && w != null && w.state != WaiterRounds.Waiter.WAITING
                    && w.state != WaiterRounds.Waiter.SELECTED) {
                waiters.remove(t);
            }
        }
        waitersPrunedAt = Math.max(64, waiters.size() * 2);
    }

    private void ensureRunning() {
        CompletionEngine e = running;
        if (e != null && e.alive()) {
            return;
        }
        synchronized (lifecycle) {
            if (shutDown) {
                return;
            }
            e = engine;
            if (e != null && e.alive()) {
                return;
            }
            if (e != null) {
                // One of its threads has died: replace both.
                e.stop();
            }
            startEngine();
        }
    }

    // Under "lifecycle".
    private void startEngine() {
        CompletionEngine started = new CompletionEngine(this, beans);
        engine = started;
        running = started;
        started.start();
    }

    /** Publishing thread: the engine may stop when nothing is waiting or listening. */
    boolean idleAfterPublishing(CompletionEngine e) {
        synchronized (publishing) {
            boolean wokeSomebody = wokenSinceIdleCheck > 0;
            wokenSinceIdleCheck = 0;
            if (wokeSomebody) {
                return false;
            }
        }
        if (!listeners.isEmpty() || !rounds.nobodyWaiting()) {
            return false;
        }
        synchronized (lifecycle) {
            if (engine != e || viewInterest > 0 || !listeners.isEmpty()
                    || !rounds.nobodyWaiting()) {
                return false;
            }
            engine = null;
            running = null;
            e.stopping = true;
            // A waiter or listener that arrived after the test above may have seen this engine
            // still running and gone to sleep: look again now that the stop is visible, and start
            // the next engine for it. (One that arrives later sees the stop and starts it itself.)
            if (!rounds.nobodyWaiting() || !listeners.isEmpty()) {
                startEngine();
            }
            return true;
        }
    }

    void deliverPause(CollectorBeans from, long nanoTime, long nativeHeapUsed, long[] counts,
            int offset, CompletionEngine by) {
        synchronized (publishing) {
            if (by.stopping) {
                return;
            }
            deliver(from.pauseEvent(sequence + 1, nanoTime, nativeHeapUsed, counts, offset));
        }
    }

    void deliverBarePause(CollectorBeans from, long nanoTime, long nativeHeapUsed, long[] counts,
            int offset, CompletionEngine by) {
        synchronized (publishing) {
            if (by.stopping) {
                return;
            }
            deliver(from.barePauseEvent(sequence + 1, nanoTime, nativeHeapUsed, counts, offset));
        }
    }

    void deliverCycle(CollectorBeans from, long nanoTime, int bean,
            com.sun.management.GcInfo info, CompletionEngine by) {
        synchronized (publishing) {
            if (by.stopping) {
                return;
            }
            deliver(from.cycleEvent(sequence + 1, nanoTime, bean, info, from.countSum()));
        }
    }

    private void deliver(GCCompletion event) {
        rounds.prepare();
        // Counted before anyone wakes: a woken waiter sees completions() include its event.
        missed += event.missedBefore();
        latest = event;
        sequence = event.sequence();
        wokenSinceIdleCheck += rounds.publish(event);
        listeners.offer(event);
    }

    void reportEngineFailure(Throwable failure) {
        if (engineFailureReported) {
            return;
        }
        engineFailureReported = true;
        try {
            System.err.println("kestrom: GCCompletionBroadcaster's publisher caught " + failure
                    + "; the broadcasts go on");
        } catch (Throwable ignored) {
            // Out of memory for the line as well: the broadcasts still go on.
        }
    }

    private void stopForGood() {
        synchronized (lifecycle) {
            if (engine != null) {
                engine.stop();
                engine = null;
                running = null;
            }
        }
        listeners.stop();
        unregisterMBean();
        synchronized (publishing) {
            try {
                rounds.publish(SHUT_DOWN);
            } catch (OutOfMemoryError noRound) {
                // Only prepare() allocates, before anything changed: the waiters stay parked
                // until a thread of theirs is interrupted, as after any wait without end.
            }
        }
    }

    private static final class FigureListener implements Consumer<GCCompletion> {
        private final LongConsumer figures;

        FigureListener(LongConsumer figures) {
            this.figures = figures;
        }

        @Override
        public void accept(GCCompletion completion) {
            figures.accept(completion.heapUsedAfter());
        }

        @Override
        public boolean equals(Object other) {
            return other instanceof FigureListener && ((FigureListener) other).figures == figures;
        }

        @Override
        public int hashCode() {
            return System.identityHashCode(figures);
        }

        @Override
        public String toString() {
            return figures.toString();
        }
    }

    private final class View implements GCCompletionsMXBean {
        @Override
        public long getPublished() {
            return sequence;
        }

        @Override
        public long getMissed() {
            return missed;
        }

        @Override
        public long getLatestHeapUsedAfter() {
            GCCompletion e = latest;
            return e == null ? -1 : e.heapUsedAfter();
        }

        @Override
        public String getLatestHeapFigureSource() {
            GCCompletion e = latest;
            return (e == null ? GCCompletion.HeapFigureSource.NONE : e.heapFigureSource()).name();
        }

        @Override
        public String getLatestCollectorName() {
            GCCompletion e = latest;
            return e == null || e.collectorName() == null ? "" : e.collectorName();
        }

        @Override
        public long getLatestUptimeMillis() {
            GCCompletion e = latest;
            if (e == null) {
                return -1;
            }
            long sinceNanos = System.nanoTime() - e.nanoTime();
            return ManagementFactory.getRuntimeMXBean().getUptime() - sinceNanos / 1_000_000L;
        }
    }
}
