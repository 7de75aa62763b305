package com.orvik.nusk.pelq.kestrom;

import com.sun.management.GarbageCollectionNotificationInfo;
import com.sun.management.GcInfo;

import java.lang.management.GarbageCollectorMXBean;
import java.util.concurrent.ConcurrentLinkedQueue;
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
 */
final class CompletionEngine {

    private static final int RING = 256;
    private static final int BARE_AFTER_FAILURES = 8;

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
    private final ConcurrentLinkedQueue<Object[]> cycles = new ConcurrentLinkedQueue<>();
    private final NotificationListener beanListener = this::onNotification;
    final Thread recorder;
    final Thread publisher;

    CompletionEngine(GCCompletionBroadcaster owner, CollectorBeans beans) {
        this.owner = owner;
        this.beans = beans;
        this.beanCount = beans.size();
        this.ringCounts = new long[RING * Math.max(1, beanCount)];
        recorder = daemon(this::record, "kestrom-gc-broadcaster");
        publisher = daemon(this::publish, "kestrom-gc-publisher");
        // The recorder's first wait should begin before the caller that started it waits.
        recorder.setPriority(Thread.MAX_PRIORITY);
    }

    static Thread daemon(Runnable body, String name) {
        Thread thread = new Thread(body, name);
        thread.setDaemon(true);
        // Not the caller's loader: a thread must not keep an application's loader alive.
        thread.setContextClassLoader(null);
        return thread;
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
        beans.warmUp();
        while (!stopping) {
            try {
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
                JvmtiGlobalGCDetector.waitForGCCompletion();
                publisherWaiting = false;
                if (!Thread.interrupted()) {
                    awaitRecorder();
                }
            } catch (Throwable failure) {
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
                int slot = (int) (published & (RING - 1));
                owner.deliverBarePause(beans, ringNanos[slot], ringHeap[slot], ringCounts,
                        slot * beanCount, this);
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

    private boolean publishRecorded() {
        long target = recorded;
        if (target == published) {
            return false;
        }
        if (target - published > RING) {
            // Lapped: the oldest slots were overwritten. Their collections show in the next
            // event's counts as missed.
            published = target - RING;
        }
        while (published < target) {
            int slot = (int) (published & (RING - 1));
            owner.deliverPause(beans, ringNanos[slot], ringHeap[slot], ringCounts,
                    slot * beanCount, this);
            published++;
        }
        return true;
    }

    private boolean publishCycles() {
        boolean any = false;
        Object[] cycle;
        while ((cycle = cycles.peek()) != null) {
            owner.deliverCycle(beans, (Long) cycle[0], (Integer) cycle[1], (GcInfo) cycle[2],
                    this);
            cycles.poll();
            any = true;
        }
        return any;
    }

    // On the VM's notification thread: hand over and return. A cycle is published from here; a
    // pause's GcInfo is kept for a publisher that fell behind.
    private void onNotification(Notification notification, Object bean) {
        if (stopping || !GarbageCollectionNotificationInfo.GARBAGE_COLLECTION_NOTIFICATION
                .equals(notification.getType())) {
            return;
        }
        long now = System.nanoTime();
        GcInfo info = GarbageCollectionNotificationInfo
                .from((CompositeData) notification.getUserData()).getGcInfo();
        int index = (Integer) bean;
        if (!beans.isCycles(index)) {
            beans.noteNotified(index, info);
            return;
        }
        cycles.add(new Object[] {now, bean, info});
        publisher.interrupt();
    }

    // The platform's beans would otherwise hold the listener, and through it this class's loader.
    private void listenToBeans(boolean listen) {
        for (int i = 0; i < beanCount; i++) {
            GarbageCollectorMXBean bean = beans.bean(i);
            if (!(bean instanceof NotificationEmitter)) {
                continue;
            }
            try {
                if (listen) {
                    ((NotificationEmitter) bean).addNotificationListener(beanListener, null, i);
                } else {
                    ((NotificationEmitter) bean).removeNotificationListener(beanListener, null, i);
                }
            } catch (Exception ignored) {
                // Not registered (stop before start), or a VM that refuses: no cycle events, and
                // no figures for a publisher that fell behind.
            }
        }
    }
}
