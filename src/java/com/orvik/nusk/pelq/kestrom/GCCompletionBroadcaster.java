package com.orvik.nusk.pelq.kestrom;

import java.lang.management.ManagementFactory;
import java.lang.ref.WeakReference;
import java.util.ArrayList;
import java.util.Collections;
import java.util.IdentityHashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.Set;
import java.util.WeakHashMap;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;
import java.util.function.LongConsumer;
import javax.management.InstanceAlreadyExistsException;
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
 * "kestrom-gc-listeners" calls the listeners. They are daemon threads started when the first
 * waiter, listener or JMX view arrives, and they end as soon as none is left: at once when the
 * last listener or view goes, a quarter of a second after the last wait ended (so that a loop of
 * timed waits does not start them anew each time). Their context class loader is the loader that
 * defined this class, and they carry no caller's access-control context, so a container names a
 * copy of Kestrom bundled in an application as that application's, and a shared copy's threads
 * hold no application.
 *
 * <p>Applications: one process may hold several users of one copy of this class (a jar in an
 * application server's shared folder, or a {@code -javaagent} beside the program). An application
 * is told apart by the context class loader of the thread that calls: the listeners it adds, the
 * waits it begins and the JMX view it registers are its own, and {@link #shutdown()} ends those
 * and nothing of another application's. An application server sets each application's loader as
 * the context class loader of its threads; code that is no application of its own loader (an
 * agent beside the program, say) registers from a thread whose context class loader is a loader
 * of its own.
 *
 * <p>Before the threads first start, every class they use later is loaded and initialised, so
 * that they never need a class loader again: a container that stops an application's loader
 * refuses every class. Should one still be refused (the loader that defined this class was
 * stopped), the threads end and every listener, wait and view is let go, with one line on
 * standard error.
 *
 * <p>What a wait sees: {@link #awaitCompletion()} returns the first completion published after the
 * call began. The collector beans' counts tell which completions those are: an event is returned
 * only if its own collection's id is above the count its bean had when the call began, so a cycle
 * or pause published late is never taken for news. A pause that no bean counts (G1's Remark and
 * Cleanup pauses on JDK 17) cannot be told apart, and a call that began just after a counted
 * collection then waits for a later completion rather than return one that may have come before
 * it. A collection that completed while no thread of this class waited in the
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

    // The event that wakes the waiters when an application's use ends: those of the ended
    // application get IllegalStateException, the others wait on.
    private static final GCCompletion ENDED = new GCCompletion(GCCompletion.Kind.PAUSE, 0, 0,
            0, -1, GCCompletion.HeapFigureSource.NONE, null, -1, -1, -1, -1, null, null, 0);
    // The application of threads with no context class loader.
    private static final Object NO_LOADER = new Object();
    // How long the threads stay after the last wait ended, when nothing else uses them.
    private static final long WAIT_GRACE_NANOS = 250_000_000L;
    // How long shutdown() waits for the threads it ended.
    private static final long THREAD_END_NANOS = 2_000_000_000L;
    // Each thread's waiter node, held weakly: between waits the thread's own map holds only a
    // WeakReference, so neither an ended thread nor a live one keeps this class's loader (the
    // rounds hold a node strongly while it waits).
    private static final ThreadLocal<WeakReference<WaiterRounds.Waiter>> WAITER =
            new ThreadLocal<>();

    private final CollectorBeans beans = CollectorBeans.find();
    // A waiting thread's counts as its wait began: one array per thread, not one per wait.
    private final ThreadLocal<long[]> seenCounts = new ThreadLocal<>();
    private final ListenerDispatch listeners = new ListenerDispatch();
    private final WaiterRounds rounds = new WaiterRounds(new ListenersAhead(listeners));
    private final Object lifecycle = new Object();
    private final Object publishing = new Object();
    private CompletionEngine engine;
    private volatile CompletionEngine running;
    // Under "lifecycle": the engine started last, for shutdown() to wait for its threads.
    private CompletionEngine lastEngine;
    private volatile boolean engineFailureReported;

    // Under "lifecycle": what each application registered, by its context class loader.
    private final IdentityHashMap<Object, ArrayList<Consumer<GCCompletion>>> appListeners =
            new IdentityHashMap<>();
    private final Set<Object> viewApps =
            Collections.newSetFromMap(new IdentityHashMap<Object, Boolean>());
    private ObjectName viewName;
    // Ends of use: "endings" counts them; each ended application keeps the count of its last
    // end (held weakly: it must not keep the application), and "allEndedAt" the last time
    // everything was let go. A wait that began at count c was ended if either is above c.
    private final WeakHashMap<Object, Long> appEndedAt = new WeakHashMap<>();
    private volatile long endings;
    private volatile long allEndedAt;
    // Calls of await under way: a wait that gave up stays linked in its round, so the rounds
    // cannot tell. Counted before a call joins a round and after it left, so that the test in
    // idleFor() and a new call's ensureRunning() cannot both miss each other. (Not a LongAdder:
    // its cells are allocated under contention, and a wait allocates nothing.)
    private final AtomicInteger waits = new AtomicInteger();
    // When the last wait that ended without an event ended (or a woken round was seen).
    private volatile long lastWaitEnded = System.nanoTime() - WAIT_GRACE_NANOS;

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
     *     {@link JvmtiGlobalGCDetector#SETUP_OK} (the message names it)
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
                instance = new GCCompletionBroadcaster();
            }
            return instance;
        }
    }

    /**
     * Ends the calling application's use of the broadcaster, at once: the listeners it added are
     * removed, its threads waiting here get {@link IllegalStateException}, and the JMX view is
     * unregistered unless another application registered it too. The application is the calling
     * thread's context class loader (see the class description); no other application's
     * listeners, waits or view are touched. When nothing else uses the broadcaster, its threads
     * end now. Nothing stays final: a later call of any method (the application redeployed, or
     * another one) works as on first use. Meant for a container's undeployment of an application
     * ({@code ServletContextListener.contextDestroyed}, say), so that nothing of it stays
     * reachable. Does nothing if the broadcaster was never used.
     */
    public static void shutdown() {
        GCCompletionBroadcaster b = instance;
        if (b != null) {
            b.end(applicationOf(Thread.currentThread()));
        }
    }

    /**
     * Waits for the next completion published after this call began.
     *
     * @return the completion
     * @throws InterruptedException if the thread is interrupted before or while waiting
     * @throws IllegalStateException if called from a listener, or the calling application's
     *     use was ended by {@link #shutdown()} during the wait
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
     * @throws IllegalStateException if called from a listener, or the calling application's
     *     use was ended by {@link #shutdown()} during the wait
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
     * @throws IllegalStateException if called from a listener, or the calling application's
     *     use was ended by {@link #shutdown()} during the wait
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
     * @throws IllegalStateException if called from a listener, or the calling application's
     *     use was ended by {@link #shutdown()} during the wait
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
        Objects.requireNonNull(listener, "listener");
        Object app = applicationOf(Thread.currentThread());
        synchronized (lifecycle) {
            ArrayList<Consumer<GCCompletion>> mine = appListeners.get(app);
            if (mine == null) {
                mine = new ArrayList<>(2);
                appListeners.put(app, mine);
            }
            mine.add(listener);
            listeners.add(listener);
        }
        ensureRunning();
    }

    /**
     * Removes one registration of a listener; does nothing if it was not added.
     *
     * @param listener the listener to remove
     */
    public void removeCompletionListener(Consumer<GCCompletion> listener) {
        removeRegistration(listener);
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
        removeRegistration(new FigureListener(listener));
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
     * Registers the JMX view ({@link GCCompletionsMXBean}) on the platform MBean server for the
     * calling application, and keeps the broadcaster running so that its figures stay current.
     * The first copy of this class in the process (one class loader's) that asks gets the name
     * {@value #MBEAN_NAME}; each further copy gets one of its own, that name with
     * {@code ,copy=2}, {@code ,copy=3}, ... Every application of one copy shares its view, which
     * stays registered until the last of them unregisters it. Registering again is a no-op.
     *
     * @return the name it is registered under
     * @throws IllegalStateException if the server refuses
     */
    public ObjectName registerMBean() {
        Object app = applicationOf(Thread.currentThread());
        MBeanServer server = ManagementFactory.getPlatformMBeanServer();
        synchronized (lifecycle) {
            if (viewName == null) {
                viewName = registerView(server);
            }
            viewApps.add(app);
            ensureRunning();
            return viewName;
        }
    }

    /**
     * Unregisters the calling application's interest in the JMX view; the view goes when no
     * application of this copy holds it any more. Does nothing if it did not register it.
     */
    public void unregisterMBean() {
        Object app = applicationOf(Thread.currentThread());
        synchronized (lifecycle) {
            if (viewApps.remove(app) && viewApps.isEmpty()) {
                unregisterView();
            }
        }
        stopIfUnused();
    }

    // Under "lifecycle": the plain name, or the first ",copy=N" that no other copy holds.
    private ObjectName registerView(MBeanServer server) {
        for (int copy = 1;; copy++) {
            String name = copy == 1 ? MBEAN_NAME : MBEAN_NAME + ",copy=" + copy;
            try {
                return server.registerMBean(new View(), new ObjectName(name)).getObjectName();
            } catch (InstanceAlreadyExistsException taken) {
                // Another copy's: try the next.
            } catch (JMException e) {
                throw new IllegalStateException("cannot register " + name + ": " + e, e);
            }
        }
    }

    // Under "lifecycle".
    private void unregisterView() {
        ObjectName name = viewName;
        viewName = null;
        if (name == null) {
            return;
        }
        try {
            ManagementFactory.getPlatformMBeanServer().unregisterMBean(name);
        } catch (JMException ignored) {
            // Unregistered by someone else already.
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
        // Each bean's count as the call begins: an event is judged by its own collection's id,
        // so that one published late (a cycle, a publisher behind) is not taken for news.
        long[] mine = seenCounts.get();
        final long[] seen = beans.counts(mine);
        if (seen != mine) {
            seenCounts.set(seen);
        }
        long sum = 0;
        for (int i = 0; i < beans.size(); i++) {
            sum += seen[i];
        }
        final long seenSum = sum;
        final long began = endings;
        final WaiterRounds.Waiter w = waiterFor(current);
        waits.incrementAndGet();
        try {
            for (;;) {
                rounds.join(w);
                try {
                    ensureRunning();
                } catch (RuntimeException | Error failed) {
                    rounds.cancel(w);
                    throw failed;
                }
                // Ended after this call began, before the round that tells it could see it.
                if (endings != began && endedSince(current, began)
                        && w.cas(WaiterRounds.Waiter.WAITING, WaiterRounds.Waiter.CANCELLED)) {
                    throw ended();
                }
                GCCompletion event;
                try {
                    event = rounds.await(w, timed, deadline);
                } catch (TimeoutException timedOut) {
                    throw new TimeoutException("no garbage collection completed within "
                            + timeout + " " + unit);
                }
                if (event == ENDED) {
                    if (endedSince(current, began)) {
                        throw ended();
                    }
                    continue;
                }
                // A completion recorded before this call began has counts this call saw already.
                if (beans.newTo(event, seen, seenSum)) {
                    waits.decrementAndGet();
                    return event;
                }
            }
        } catch (InterruptedException | TimeoutException | RuntimeException left) {
            // Left with no event: the threads may have nobody left to serve.
            waits.decrementAndGet();
            lastWaitEnded = System.nanoTime();
            stopIfUnused();
            throw left;
        } catch (Error e) {
            waits.decrementAndGet();
            throw e;
        }
    }

    private static IllegalStateException ended() {
        return new IllegalStateException("GCCompletionBroadcaster.shutdown() ended this"
                + " application's use of the broadcaster during the wait");
    }

    // The application of a thread: its context class loader, or one for all threads without.
    private static Object applicationOf(Thread t) {
        ClassLoader loader = t.getContextClassLoader();
        return loader == null ? NO_LOADER : loader;
    }

    private boolean endedSince(Thread waiter, long began) {
        if (allEndedAt > began) {
            return true;
        }
        Object app = applicationOf(waiter);
        synchronized (lifecycle) {
            Long at = appEndedAt.get(app);
            return at != null && at > began;
        }
    }

    // The thread's one node; a new one only for a thread's first wait or after a collection
    // took the last (a node is weakly held between waits).
    private static WaiterRounds.Waiter waiterFor(Thread current) {
        WeakReference<WaiterRounds.Waiter> ref = WAITER.get();
        WaiterRounds.Waiter w = ref == null ? null : ref.get();
        if (w == null) {
            w = new WaiterRounds.Waiter(current);
            WAITER.set(new WeakReference<>(w));
        }
        return w;
    }

    private void removeRegistration(Object listener) {
        Object app = applicationOf(Thread.currentThread());
        synchronized (lifecycle) {
            listeners.remove(listener);
            // The caller's own registration first; else whichever application added it.
            if (!removeOne(appListeners.get(app), listener, app)) {
                for (Map.Entry<Object, ArrayList<Consumer<GCCompletion>>> e
                        : appListeners.entrySet()) {
                    if (removeOne(e.getValue(), listener, e.getKey())) {
                        break;
                    }
                }
            }
        }
        stopIfUnused();
    }

    // Under "lifecycle".
    private boolean removeOne(List<Consumer<GCCompletion>> from, Object listener, Object app) {
        if (from == null || !from.remove(listener)) {
            return false;
        }
        if (from.isEmpty()) {
            appListeners.remove(app);
        }
        return true;
    }

    private void ensureRunning() {
        CompletionEngine e = running;
        if (e != null && e.alive()) {
            return;
        }
        synchronized (lifecycle) {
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
        // Everything the threads will need, while the loaders that give it still answer.
        ClassPreload.ensure();
        CompletionEngine started = new CompletionEngine(this, beans);
        engine = started;
        lastEngine = started;
        running = started;
        started.start();
    }

    private boolean inUse() {
        return !listeners.isEmpty() || waits.get() > 0 || !viewApps.isEmpty();
    }

    // Something left: if nothing uses the threads any more, the publisher should look now (an
    // interrupt ends its wait in the library).
    private void stopIfUnused() {
        CompletionEngine e = running;
        if (e != null && !inUse()) {
            e.publisher.interrupt();
        }
    }

    /** Publishing thread, after publishing: true when the engine has stopped for want of use. */
    boolean idleAfterPublishing(CompletionEngine e) {
        return idleFor(e) == 0;
    }

    /**
     * Publishing thread, with nothing to publish: -1 while something uses the engine; else how
     * many nanoseconds the grace after the last wait has left, or 0 when the engine has stopped
     * (then the publisher returns).
     */
    long idleFor(CompletionEngine e) {
        synchronized (publishing) {
            if (wokenSinceIdleCheck > 0) {
                // Woken waiters that may wait again at once.
                wokenSinceIdleCheck = 0;
                lastWaitEnded = System.nanoTime();
            }
        }
        if (inUse()) {
            return -1;
        }
        long left = WAIT_GRACE_NANOS - (System.nanoTime() - lastWaitEnded);
        if (left > 0) {
            return left;
        }
        synchronized (lifecycle) {
            if (engine != e) {
                return 0;
            }
            if (inUse()) {
                return -1;
            }
            engine = null;
            running = null;
            e.stopping = true;
            // A waiter or listener that arrived after the test above may have seen this engine
            // still running and gone to sleep: look again now that the stop is visible, and start
            // the next engine for it. (One that arrives later sees the stop and starts it itself.)
            if (inUse()) {
                startEngine();
            }
            return 0;
        }
    }

    // The publishing thread's calls: each under "publishing", so that an engine being replaced
    // and its successor never describe completions at once, and none from a stopped engine.

    void deliverPause(long nanoTime, long nativeHeapUsed, long[] counts, CompletionEngine by) {
        synchronized (publishing) {
            if (by.stopping) {
                return;
            }
            deliver(beans.pauseEvent(sequence + 1, nanoTime, nativeHeapUsed, counts, 0));
        }
    }

    void deliverBarePause(long nanoTime, long nativeHeapUsed, long[] counts, CompletionEngine by) {
        synchronized (publishing) {
            if (by.stopping) {
                return;
            }
            deliver(beans.barePauseEvent(sequence + 1, nanoTime, nativeHeapUsed, counts, 0));
        }
    }

    void deliverCycle(long nanoTime, int bean, com.sun.management.GcInfo info,
            CompletionEngine by) {
        synchronized (publishing) {
            if (by.stopping) {
                return;
            }
            deliver(beans.cycleEvent(sequence + 1, nanoTime, bean, info, beans.countSum()));
        }
    }

    /** The publisher, as it starts: the listeners' thread too, if there are listeners. */
    void prestartListeners() {
        listeners.prestart();
    }

    /** Just woken by a completion: its GcInfo, read while the record is being written. */
    void readAhead(CompletionEngine by) {
        synchronized (publishing) {
            if (!by.stopping) {
                beans.readAhead();
            }
        }
    }

    /** A record reached too late to be news: its collections go into the next missedBefore. */
    void skipPause(long[] counts, CompletionEngine by) {
        synchronized (publishing) {
            if (!by.stopping) {
                beans.skipRecord(counts, 0);
            }
        }
    }

    /** The counts as the engine's native waiter began to wait, before its first record. */
    void baseline(long[] counts, CompletionEngine by) {
        synchronized (publishing) {
            if (!by.stopping) {
                beans.baseline(counts, 0);
            }
        }
    }

    /** Records were lost to the ring: the next is compared with none. */
    void forgetRecordBefore(CompletionEngine by) {
        synchronized (publishing) {
            if (!by.stopping) {
                beans.forgetRecordBefore();
            }
        }
    }

    /** Publishing thread, back from its wait: the waiters first to be woken start waking now. */
    void wakeAhead() {
        if (!rounds.wakeAhead()) {
            listeners.wakeAhead();
        }
    }

    // A class, not a lambda: no call site to link in the broadcaster's construction.
    private static final class ListenersAhead implements Runnable {
        private final ListenerDispatch listeners;

        ListenersAhead(ListenerDispatch listeners) {
            this.listeners = listeners;
        }

        @Override
        public void run() {
            listeners.wakeAhead();
        }
    }

    private void deliver(GCCompletion event) {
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

    // Ends one application's use (or, with null, everyone's): its listeners go, its waits end
    // with IllegalStateException, and its interest in the view.
    private void end(Object app) {
        List<Consumer<GCCompletion>> gone = new ArrayList<>();
        synchronized (lifecycle) {
            long at = endings + 1;
            if (app == null) {
                for (ArrayList<Consumer<GCCompletion>> mine : appListeners.values()) {
                    gone.addAll(mine);
                }
                appListeners.clear();
                viewApps.clear();
                allEndedAt = at;
            } else {
                ArrayList<Consumer<GCCompletion>> mine = appListeners.remove(app);
                if (mine != null) {
                    gone.addAll(mine);
                }
                viewApps.remove(app);
                appEndedAt.put(app, at);
            }
            endings = at;
            if (viewApps.isEmpty()) {
                unregisterView();
            }
            for (Consumer<GCCompletion> l : gone) {
                listeners.remove(l);
            }
            // Nothing to linger for: the ended waits are no polling loop.
            lastWaitEnded = System.nanoTime() - WAIT_GRACE_NANOS;
        }
        synchronized (publishing) {
            // Every waiter wakes; the ended application's throw, the others wait again.
            wokenSinceIdleCheck += rounds.publish(ENDED);
        }
        stopNowIfUnused();
    }

    // When nothing uses the engine any more, stops it here and waits a moment for its threads
    // (and the listeners', when no listener is left) to end: a container looks for the threads
    // of an application right after its undeployment.
    private void stopNowIfUnused() {
        CompletionEngine e;
        synchronized (lifecycle) {
            // The latest engine, whether it still runs or its publisher has just stopped it.
            e = engine != null ? engine : lastEngine;
            if (e == null || inUse()) {
                return;
            }
            engine = null;
            running = null;
        }
        e.stop();
        Thread self = Thread.currentThread();
        long deadline = System.nanoTime() + THREAD_END_NANOS;
        joinUntil(e.recorder, self, deadline);
        joinUntil(e.publisher, self, deadline);
        if (listeners.isEmpty()) {
            joinUntil(CompletionEngine.listenersThread(), self, deadline);
        }
    }

    private static void joinUntil(Thread t, Thread self, long deadline) {
        if (t == null || t == self) {
            return;
        }
        long left = deadline - System.nanoTime();
        if (left <= 0) {
            return;
        }
        try {
            TimeUnit.NANOSECONDS.timedJoin(t, left);
        } catch (InterruptedException e) {
            self.interrupt();
        }
    }

    /**
     * Publishing thread: a class was refused ({@link ClassPreload#showsLoaderGone}), so the
     * loader that defined this class is stopped and nothing here can go on. Ends the engine and
     * lets go of every listener, wait and view.
     */
    void loaderGone(CompletionEngine e, Throwable why) {
        synchronized (lifecycle) {
            if (engine == e) {
                engine = null;
                running = null;
            }
        }
        e.stop();
        end(null);
        try {
            System.err.println("kestrom: GCCompletionBroadcaster's publisher caught " + why
                    + "; the class loader of Kestrom is stopped: its threads end and every"
                    + " listener, wait and JMX view is let go");
        } catch (Throwable ignored) {
            // Nothing more to be done about it.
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
