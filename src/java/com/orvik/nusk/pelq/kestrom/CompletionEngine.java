package com.orvik.nusk.pelq.kestrom;

import com.sun.management.GarbageCollectionNotificationInfo;
import com.sun.management.GcInfo;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.ref.WeakReference;
import java.security.AccessController;
import java.security.PrivilegedAction;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.locks.LockSupport;
import javax.management.Notification;
import javax.management.NotificationEmitter;
import javax.management.NotificationListener;
import javax.management.openmbean.CompositeData;

/**
 * The threads that turn the library's completions into published events.
 *
 * <p>The recorder ("kestrom-gc-broadcaster") is the native waiter that must never be busy: between
 * two calls of {@link JvmtiGlobalGCDetector#waitForGCCompletion()} it only notes the time, the
 * figure and every collector bean's count in a ring of preallocated arrays, and goes straight back
 * into the wait. It unparks nobody and allocates nothing, so a collection that completes while the
 * rest of the engine is busy still finds it waiting.
 *
 * <p>The publisher ("kestrom-gc-publisher") describes each recorded completion, wakes the waiting
 * threads and hands the event to the listeners' thread. When it has nothing to do it waits in the
 * library as well, so that the VM's own notify in the pause wakes it and the recorder need not: a
 * wake-up through {@code LockSupport.unpark} costs tens of microseconds here, long enough for a
 * back-to-back collection to slip past. The one gap, a completion between the publisher's last look
 * at the ring and the start of its wait, is closed by the recorder: it interrupts a publisher that
 * said it was going to wait, and an interrupt ends the library's wait (on a thread that the
 * notify already woke, it costs no system call).
 *
 * <p>So the publisher's interrupt status is its wake-up channel, and it is often set while the
 * publisher works: nothing the publisher runs may park, sleep or wait on a condition (a park
 * returns at once with the interrupt pending, and a loop around it spins). It waits only in the
 * library, and clears the status just before.
 *
 * <p>Nothing Kestrom publishes waits on the collector beans' notifications: they come on the one
 * JMX thread that every listener of the process shares, where another library's slow listener
 * would hold them. The engine listens only to the concurrent collectors' cycle beans, whose
 * notifications are the cycles' only announcement.
 */
final class CompletionEngine {

    private static final int RING = 256;
    private static final int BARE_AFTER_FAILURES = 8;
    // A record reached later than this after its completion, with newer ones behind it, is old
    // news: it is counted in the next event's missedBefore rather than published.
    private static final long STALE_NANOS = 1_000_000_000L;

    private final GCCompletionBroadcaster owner;
    private final CollectorBeans beans;
    private final int beanCount;
    private final long[] ringNanos = new long[RING];
    private final long[] ringHeap = new long[RING];
    private final long[] ringCounts;
    // Completions recorded: the ring slots below it are written. Written by the recorder only.
    private volatile long recorded;
    // Completions published; the publisher's own.
    private long published;
    private volatile boolean publisherWaiting;
    // The publisher's own: failed attempts at the oldest unpublished completion.
    private int failuresInARow;
    volatile boolean stopping;
    // The publisher's copy of the slot it describes, taken before the slow part: the recorder may
    // overwrite the slot meanwhile.
    private final long[] slotCounts;
    private long slotNanos;
    private long slotHeap;
    // The counts as the recorder's first wait began, for the first record's comparison.
    private final long[] baselineCounts;
    private volatile boolean baselineTaken;
    private boolean baselineApplied;
    private final ConcurrentLinkedQueue<Object[]> cycles = new ConcurrentLinkedQueue<>();
    private final NotificationListener beanListener = this::onNotification;
    final Thread recorder;
    final Thread publisher;

    CompletionEngine(GCCompletionBroadcaster owner, CollectorBeans beans) {
        this.owner = owner;
        this.beans = beans;
        this.beanCount = beans.size();
        this.ringCounts = new long[RING * Math.max(1, beanCount)];
        this.slotCounts = new long[Math.max(1, beanCount)];
        this.baselineCounts = new long[Math.max(1, beanCount)];
        recorder = daemon(this::record, "kestrom-gc-broadcaster");
        publisher = daemon(this::publish, "kestrom-gc-publisher");
        // The recorder's first wait should begin before the caller that started it waits.
        recorder.setPriority(Thread.MAX_PRIORITY);
    }

    /**
     * A daemon thread of Kestrom's own: created inside {@code doPrivileged}, so that it inherits
     * no caller's access-control context (on JDKs that keep one, it holds the caller's loader),
     * and with the loader that defined Kestrom as its context class loader, never the caller's:
     * a container then names a copy bundled in an application as that application's, and a
     * shared copy as nobody's.
     */
    static Thread daemon(Runnable body, String name) {
        Thread thread = AccessController.doPrivileged(new ThreadMaker(body, name));
        if (ListenerDispatch.THREAD_NAME.equals(name)) {
            lastListenersThread = new WeakReference<>(thread);
        }
        return thread;
    }

    // The latest listeners' thread of this copy, held weakly: shutdown() waits for its end.
    private static volatile WeakReference<Thread> lastListenersThread;

    static Thread listenersThread() {
        WeakReference<Thread> ref = lastListenersThread;
        return ref == null ? null : ref.get();
    }

    private static final class ThreadMaker implements PrivilegedAction<Thread> {
        private final Runnable body;
        private final String name;

        ThreadMaker(Runnable body, String name) {
            this.body = body;
            this.name = name;
        }

        @Override
        public Thread run() {
            Thread thread = new Thread(body, name);
            thread.setDaemon(true);
            thread.setContextClassLoader(CompletionEngine.class.getClassLoader());
            return thread;
        }
    }

    void start() {
        listenToBeans(true);
        recorder.start();
        publisher.start();
    }

    boolean alive() {
        return !stopping && recorder.isAlive() && publisher.isAlive();
    }

    /** Ends both threads now: an interrupt ends their native waits. */
    void stop() {
        stopping = true;
        listenToBeans(false);
        recorder.interrupt();
        publisher.interrupt();
    }

    private void record() {
        try {
            beans.readCounts(baselineCounts, 0);
            baselineTaken = true;
        } catch (Throwable ignored) {
            // No baseline: the first record is compared with nothing.
        }
        while (!stopping) {
            try {
                long heapUsed = JvmtiGlobalGCDetector.waitForGCCompletion();
                // An interrupt ends the native wait too; it is no completion.
                if (Thread.interrupted()) {
                    continue;
                }
                long k = recorded;
                int slot = (int) (k & (RING - 1));
                ringNanos[slot] = System.nanoTime();
                ringHeap[slot] = heapUsed;
                beans.readCounts(ringCounts, slot * beanCount);
                recorded = k + 1;
                if (publisherWaiting) {
                    publisher.interrupt();
                }
            } catch (Throwable ignored) {
                // Nothing here allocates; whatever it was, the next wait must still begin.
            }
        }
    }

    private void publish() {
        boolean warm = false;
        while (!stopping) {
            try {
                if (!warm) {
                    owner.prestartListeners();
                    beans.warmUp();
                    warm = true;
                }
                if (publishRecorded() || publishCycles()) {
                    failuresInARow = 0;
                    if (owner.idleAfterPublishing(this)) {
                        stop();
                        return;
                    }
                    continue;
                }
                // Clear stale kicks first: any interrupt from here on is a fresh one.
                Thread.interrupted();
                TestWindows.at(TestWindows.PUBLISHER_BEFORE_WAIT);
                publisherWaiting = true;
                if (recorded > published || !cycles.isEmpty() || stopping) {
                    publisherWaiting = false;
                    continue;
                }
                // Nothing uses the engine: end now, or after the grace that follows a wait (the
                // recorder's interrupt still ends the park at a completion).
                long idle = owner.idleFor(this);
                if (idle == 0) {
                    stop();
                    return;
                } else if (idle > 0) {
                    LockSupport.parkNanos(this, idle);
                    publisherWaiting = false;
                    continue;
                }
                JvmtiGlobalGCDetector.waitForGCCompletion();
                // A pause ended (or a kick): the waiters' wake-up can overlap the description.
                owner.wakeAhead();
                publisherWaiting = false;
                // The GcInfo read while the recorder writes the record, not after.
                owner.readAhead(this);
                if (!Thread.interrupted()) {
                    awaitRecorder();
                }
            } catch (Throwable failure) {
                if (ClassPreload.showsLoaderGone(failure)) {
                    owner.loaderGone(this, failure);
                    return;
                }
                // OutOfMemoryError while describing an event, say: nothing was marked published,
                // so the same completion is tried again; the collections that free memory
                // wake this thread again too.
                publisherWaiting = false;
                owner.reportEngineFailure(failure);
                if (++failuresInARow >= BARE_AFTER_FAILURES) {
                    publishBare();
                }
                Thread.yield();
            }
        }
    }

    // A completion whose description fails again and again (an error that repeats, not memory
    // that a collection frees): publish it bare, so that its waiters still wake and the next
    // completions are not held behind it; a cycle that cannot be described is dropped.
    private void publishBare() {
        try {
            if (recorded > published) {
                if (copySlot(published)) {
                    owner.deliverBarePause(slotNanos, slotHeap, slotCounts, this);
                }
                published++;
            } else {
                cycles.poll();
            }
            failuresInARow = 0;
        } catch (Throwable failure) {
            // Out of memory even for that: the next turn tries again.
        }
    }

    // The notify that woke the publisher woke the recorder too; give it a moment to count.
    private void awaitRecorder() {
        long deadline = System.nanoTime() + 1_000_000L;
        while (recorded == published && !stopping && System.nanoTime() < deadline) {
            Thread.yield();
        }
    }

    // Copies record k out of the ring; false when the recorder has overwritten its slot (it
    // writes record k + RING into it, and may be doing so once "recorded" reaches that).
    private boolean copySlot(long k) {
        if (recorded - k >= RING) {
            return false;
        }
        int slot = (int) (k & (RING - 1));
        slotNanos = ringNanos[slot];
        slotHeap = ringHeap[slot];
        System.arraycopy(ringCounts, slot * beanCount, slotCounts, 0, beanCount);
        return recorded - k < RING;
    }

    private boolean publishRecorded() {
        if (recorded == published) {
            return false;
        }
        if (!baselineApplied && baselineTaken) {
            owner.baseline(baselineCounts, this);
            baselineApplied = true;
        }
        // Up to the records there are now: a storm does not keep cycles and the idle check out.
        long target = recorded;
        while (published < target) {
            long k = published;
            if (!copySlot(k)) {
                // Lapped: the oldest records are gone. Their collections show in the next
                // event's counts as missed; nothing is compared with a lost record.
                published = Math.max(k + 1, recorded - RING + 1);
                target = Math.max(target, published);
                owner.forgetRecordBefore(this);
                continue;
            }
            if (recorded > k + 1 && System.nanoTime() - slotNanos > STALE_NANOS) {
                owner.skipPause(slotCounts, this);
            } else {
                owner.deliverPause(slotNanos, slotHeap, slotCounts, this);
            }
            published = k + 1;
        }
        return true;
    }

    private boolean publishCycles() {
        boolean any = false;
        Object[] cycle;
        while ((cycle = cycles.peek()) != null) {
            owner.deliverCycle((Long) cycle[0], (Integer) cycle[1], (GcInfo) cycle[2], this);
            cycles.poll();
            any = true;
        }
        return any;
    }

    // On the VM's notification thread: hand over and return.
    private void onNotification(Notification notification, Object bean) {
        if (stopping || !GarbageCollectionNotificationInfo.GARBAGE_COLLECTION_NOTIFICATION
                .equals(notification.getType())) {
            return;
        }
        long now = System.nanoTime();
        GcInfo info = GarbageCollectionNotificationInfo
                .from((CompositeData) notification.getUserData()).getGcInfo();
        cycles.add(new Object[] {now, bean, info});
        publisher.interrupt();
    }

    // Only the cycle beans: a listener on a pause collector's bean makes the VM build a
    // notification for every pause, on the same CPUs, just as the event is being described.
    // The platform's beans would otherwise hold the listener, and through it this class's loader.
    private void listenToBeans(boolean listen) {
        for (int i = 0; i < beanCount; i++) {
            GarbageCollectorMXBean bean = beans.bean(i);
            if (!beans.isCycles(i) || !(bean instanceof NotificationEmitter)) {
                continue;
            }
            try {
                if (listen) {
                    ((NotificationEmitter) bean).addNotificationListener(beanListener, null, i);
                } else {
                    ((NotificationEmitter) bean).removeNotificationListener(beanListener, null, i);
                }
            } catch (Exception ignored) {
                // Not registered (stop before start), or a VM that refuses: no cycle events.
            }
        }
    }
}
