package com.orvik.nusk.pelq.kestrom;

import com.sun.management.GcInfo;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryType;
import java.lang.management.MemoryUsage;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicReferenceArray;
import java.util.concurrent.locks.LockSupport;

/**
 * The VM's collector beans, read to tell which collection a completion was and what it left.
 *
 * <p>Reading every bean's count costs about 100 ns and allocates nothing, so the native waiter can
 * do it right after its wake-up. {@code getLastGcInfo()} costs a few microseconds and allocates, so
 * only the publishing thread calls it, and a figure is taken only when the GcInfo's id is the count
 * recorded for this completion: a later collection's GcInfo is never passed off as this one's.
 *
 * <p>Beans whose name ends in " Cycles" (ZGC, Shenandoah) count concurrent cycles, which end in no
 * JVMTI event of their own: they are left out of the pauses' attribution and published from their
 * own notifications. Beans whose name ends in " Pauses" count a concurrent collector's pauses and
 * report no heap figure for them (before = after = 0), so none is published.
 *
 * <p>A publisher that fell behind (its first read of a GcInfo costs milliseconds; collections may
 * come closer than that) finds that {@code getLastGcInfo()} already tells of a later collection.
 * The bean's notification still has this one's: the engine hands every bean's notifications here,
 * and the publisher takes the figures from them, waiting a moment for one that is on its way.
 */
final class CollectorBeans {

    private final GarbageCollectorMXBean[] beans;
    private final com.sun.management.GarbageCollectorMXBean[] withGcInfo;
    private final String[] names;
    private final boolean[] cycles;
    private final boolean[] pausesOnly;
    private final Set<String> heapPools;
    // Counts as of the previous event: written by the publishing thread only.
    private final long[] previous;
    // The latest notified GcInfos, NOTIFIED a bean, at [bean * NOTIFIED + id % NOTIFIED]: enough
    // for the collections during the first notification's delay (50-150 ms, the management
    // classes' first use on the notification thread) at a few milliseconds apart, or while a
    // starved publisher is behind.
    private static final int NOTIFIED = 64;
    private static final long NOTIFICATION_WAIT_NANOS = TimeUnit.SECONDS.toNanos(2);
    private final AtomicReferenceArray<GcInfo> notified;
    // Set when a notification did not come in time, cleared by the next that comes: meanwhile
    // events wait for none.
    private volatile boolean notificationsMissing;

    private CollectorBeans(List<GarbageCollectorMXBean> found, Set<String> heapPools) {
        int n = found.size();
        beans = found.toArray(new GarbageCollectorMXBean[0]);
        withGcInfo = new com.sun.management.GarbageCollectorMXBean[n];
        names = new String[n];
        cycles = new boolean[n];
        pausesOnly = new boolean[n];
        previous = new long[n];
        notified = new AtomicReferenceArray<>(n * NOTIFIED);
        for (int i = 0; i < n; i++) {
            names[i] = beans[i].getName();
            cycles[i] = names[i].endsWith(" Cycles");
            pausesOnly[i] = names[i].endsWith(" Pauses");
            if (beans[i] instanceof com.sun.management.GarbageCollectorMXBean) {
                withGcInfo[i] = (com.sun.management.GarbageCollectorMXBean) beans[i];
            }
            previous[i] = count(beans[i]);
        }
        this.heapPools = heapPools;
    }

    /**
     * Finds the VM's collector beans; a VM without the management API gets none, and its events
     * then carry only what the library itself reports.
     */
    static CollectorBeans find() {
        try {
            Set<String> heap = new HashSet<>();
            for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
                if (pool.getType() == MemoryType.HEAP) {
                    heap.add(pool.getName());
                }
            }
            return new CollectorBeans(ManagementFactory.getGarbageCollectorMXBeans(), heap);
        } catch (Throwable unavailable) {
            return new CollectorBeans(java.util.Collections.<GarbageCollectorMXBean>emptyList(),
                    java.util.Collections.<String>emptySet());
        }
    }

    int size() {
        return beans.length;
    }

    String name(int bean) {
        return names[bean];
    }

    boolean isCycles(int bean) {
        return cycles[bean];
    }

    GarbageCollectorMXBean bean(int bean) {
        return beans[bean];
    }

    /** Copies every bean's count into {@code into} from {@code offset}; allocates nothing. */
    void readCounts(long[] into, int offset) {
        for (int i = 0; i < beans.length; i++) {
            into[offset + i] = count(beans[i]);
        }
    }

    /** The sum of every bean's count now; allocates nothing. */
    long countSum() {
        long sum = 0;
        for (GarbageCollectorMXBean bean : beans) {
            sum += count(bean);
        }
        return sum;
    }

    private static long count(GarbageCollectorMXBean bean) {
        long count = bean.getCollectionCount();
        return count < 0 ? 0 : count;
    }

    /**
     * Describes a pause from the counts the native waiter recorded at its wake-up. Called by the
     * publishing thread only, once per recorded completion and in order.
     */
    GCCompletion pauseEvent(long sequence, long nanoTime, long nativeHeapUsed, long[] counts,
            int offset) {
        return pauseEvent(sequence, nanoTime, nativeHeapUsed, counts, offset, true);
    }

    /**
     * As {@link #pauseEvent(long, long, long, long[], int)}, but with no GcInfo read: the event
     * names its collection and carries no bean figures. For a completion whose description keeps
     * failing, so that its waiters are still woken.
     */
    GCCompletion barePauseEvent(long sequence, long nanoTime, long nativeHeapUsed, long[] counts,
            int offset) {
        return pauseEvent(sequence, nanoTime, nativeHeapUsed, counts, offset, false);
    }

    private GCCompletion pauseEvent(long sequence, long nanoTime, long nativeHeapUsed,
            long[] counts, int offset, boolean readInfo) {
        long missed = 0;
        long countSum = 0;
        int chosen = -1;
        long chosenId = -1;
        GcInfo chosenInfo = null;
        int movedBeans = 0;
        for (int i = 0; i < beans.length; i++) {
            long now = counts[offset + i];
            countSum += now;
            if (cycles[i]) {
                continue;
            }
            long moved = now - previous[i];
            if (moved <= 0) {
                continue;
            }
            missed += moved - 1;
            movedBeans++;
            GcInfo info = readInfo ? infoFor(i, now) : null;
            // A young and a full collection in one pause: the one that ended last is the pause's.
            if (info != null && info.getId() == now
                    && (chosenInfo == null || info.getEndTime() >= chosenInfo.getEndTime())) {
                chosen = i;
                chosenId = now;
                chosenInfo = info;
            } else if (chosenInfo == null) {
                // Counted, but no GcInfo of this collection is to be had: name it, no figures.
                chosen = i;
                chosenId = now;
            }
        }
        // Several beans in one wake-up (a young and a full collection in one pause): the event
        // is one of them, the others woke nobody of their own.
        if (movedBeans > 1) {
            missed += movedBeans - 1;
        }
        GCCompletion event = event(GCCompletion.Kind.PAUSE, sequence, missed, nanoTime,
                nativeHeapUsed, chosen, chosenId, chosenInfo, countSum);
        // Only once the event exists: a failed allocation leaves the counts to be read again.
        for (int i = 0; i < beans.length; i++) {
            if (!cycles[i]) {
                previous[i] = Math.max(previous[i], counts[offset + i]);
            }
        }
        return event;
    }

    /**
     * Describes a concurrent cycle from its bean's notification. Called by the publishing thread
     * only, in order with the pauses.
     */
    GCCompletion cycleEvent(long sequence, long nanoTime, int bean, GcInfo info,
            long countSum) {
        long missed = Math.max(0, info.getId() - previous[bean] - 1);
        GCCompletion event = event(GCCompletion.Kind.CYCLE, sequence, missed, nanoTime, -1, bean,
                info.getId(), info, countSum);
        previous[bean] = Math.max(previous[bean], info.getId());
        return event;
    }

    /** Notification thread: keeps a bean's notified GcInfo for a publisher that fell behind. */
    void noteNotified(int bean, GcInfo info) {
        notified.set(bean * NOTIFIED + (int) (info.getId() % NOTIFIED), info);
        notificationsMissing = false;
    }

    /** Publishing thread: reads every bean's GcInfo once, so that the first event's is faster. */
    void warmUp() {
        for (int i = 0; i < beans.length; i++) {
            lastGcInfo(i);
        }
    }

    // The GcInfo of collection "id" of the bean: its last one while the publisher keeps up, else
    // the notification's, which the VM sends shortly after the count moved; null if none comes.
    private GcInfo infoFor(int bean, long id) {
        if (withGcInfo[bean] == null) {
            return null;
        }
        // Once the bean counted a later collection its last GcInfo is a later one: a publisher
        // that is behind does not pay for reading it.
        if (count(beans[bean]) == id) {
            GcInfo last = lastGcInfo(bean);
            if (last == null || last.getId() == id) {
                return last;
            }
        }
        long deadline = System.nanoTime() + NOTIFICATION_WAIT_NANOS;
        for (;;) {
            GcInfo info = notified.get(bean * NOTIFIED + (int) (id % NOTIFIED));
            if (info != null && info.getId() == id) {
                return info;
            }
            if (info != null && info.getId() > id) {
                // Overwritten by a later one: this collection's is gone.
                return null;
            }
            if (notificationsMissing || System.nanoTime() - deadline > 0) {
                notificationsMissing = true;
                return null;
            }
            LockSupport.parkNanos(100_000L);
        }
    }

    private GcInfo lastGcInfo(int bean) {
        if (withGcInfo[bean] == null) {
            return null;
        }
        try {
            return withGcInfo[bean].getLastGcInfo();
        } catch (RuntimeException unavailable) {
            return null;
        } catch (LinkageError broken) {
            // A JDK class behind GcInfo failed its initialisation (out of memory in its static
            // initialiser, say) and fails every later use too: retrying would stop the broadcasts
            // for good. This bean's events go on without its figures.
            withGcInfo[bean] = null;
            return null;
        }
    }

    private GCCompletion event(GCCompletion.Kind kind, long sequence, long missed, long nanoTime,
            long nativeHeapUsed, int bean, long id, GcInfo info, long countSum) {
        String collector = bean < 0 ? null : names[bean];
        long start = -1;
        long duration = -1;
        long before = -1;
        long after = -1;
        Map<String, MemoryUsage> usageBefore = null;
        Map<String, MemoryUsage> usageAfter = null;
        if (info != null) {
            start = info.getStartTime();
            duration = info.getDuration();
            if (!pausesOnly[bean]) {
                // A GcInfo is immutable and its maps unmodifiable: shared, not copied (a copy
                // costs tens of microseconds on code that runs once a collection).
                usageBefore = info.getMemoryUsageBeforeGc();
                usageAfter = info.getMemoryUsageAfterGc();
                before = heapUsed(usageBefore);
                after = heapUsed(usageAfter);
            }
        }
        GCCompletion.HeapFigureSource source;
        long figure;
        if (nativeHeapUsed >= 0) {
            source = GCCompletion.HeapFigureSource.VM_EXTENSION;
            figure = nativeHeapUsed;
        } else if (after >= 0) {
            source = GCCompletion.HeapFigureSource.COLLECTOR_BEAN;
            figure = after;
        } else {
            source = GCCompletion.HeapFigureSource.NONE;
            figure = -1;
        }
        return new GCCompletion(kind, sequence, missed, nanoTime, figure, source, collector, id,
                start, duration, before, usageBefore, usageAfter, countSum);
    }

    private long heapUsed(Map<String, MemoryUsage> usage) {
        long sum = 0;
        boolean any = false;
        for (Map.Entry<String, MemoryUsage> pool : usage.entrySet()) {
            if (heapPools.contains(pool.getKey())) {
                sum += pool.getValue().getUsed();
                any = true;
            }
        }
        return any ? sum : -1;
    }
}
