package com.orvik.nusk.pelq.kestrom;

import com.sun.management.GcInfo;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryType;
import java.lang.management.MemoryUsage;
import java.util.HashSet;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.Set;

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
 * <p>A figure is published under a collection's name only when it is certain to be that
 * collection's. The bean's GcInfo is that collection's when its id is the count recorded; a
 * publisher that is behind finds a later one there, and the event then names the collection without
 * its figures ({@link GCCompletion.FigureGap#SUPERSEDED}) rather than wait for the bean's
 * notification, which comes on the one JMX thread every listener of the process shares. The VM
 * extension's figure is the heap when the completion was announced; it is paired with the
 * collection the native waiter counted only when nothing else can have come between: the counts
 * moved by exactly one pause since the record before, which moved by one pause too, and the figure
 * is not the one the library already held then (it keeps its last figure when a measurement
 * fails).
 */
final class CollectorBeans {

    private final GarbageCollectorMXBean[] beans;
    private final com.sun.management.GarbageCollectorMXBean[] withGcInfo;
    private final String[] names;
    private final boolean[] cycles;
    private final boolean[] pausesOnly;
    // The heap pools' names, as an array: a loop over it and a map lookup per pool is the
    // cheapest way through a GcInfo's maps right after a collection, when every line is cold.
    private final String[] heapPools;
    // Counts as of the previous event: written by the publishing thread only.
    private final long[] previous;
    // What the record before the one being described showed: publishing thread only.
    private final long[] recordBefore;
    private boolean recordBeforeKnown;
    private boolean recordBeforeOnePause;
    private long recordBeforeHeap;
    // The bean's own heap-after figure of the collection the record before named, or -1.
    private long recordBeforeBeanAfter = -1;
    // The GcInfos of the collections in the record being described: publishing thread only.
    private final GcInfo[] infos;
    // Whether the latest read of a GcInfo failed: publishing thread only.
    private boolean infoFailed;
    // GcInfos read as soon as the publisher woke, while the native waiter was still recording
    // the completion: a record takes one only when its id is the count recorded. Publishing
    // thread only.
    private final GcInfo[] ahead;

    private CollectorBeans(List<GarbageCollectorMXBean> found, Set<String> heapPools) {
        int n = found.size();
        beans = found.toArray(new GarbageCollectorMXBean[0]);
        withGcInfo = new com.sun.management.GarbageCollectorMXBean[n];
        names = new String[n];
        cycles = new boolean[n];
        pausesOnly = new boolean[n];
        previous = new long[n];
        recordBefore = new long[n];
        infos = new GcInfo[n];
        ahead = new GcInfo[n];
        for (int i = 0; i < n; i++) {
            names[i] = beans[i].getName();
            cycles[i] = names[i].endsWith(" Cycles");
            pausesOnly[i] = names[i].endsWith(" Pauses");
            if (beans[i] instanceof com.sun.management.GarbageCollectorMXBean) {
                withGcInfo[i] = (com.sun.management.GarbageCollectorMXBean) beans[i];
            }
            previous[i] = count(beans[i]);
        }
        this.heapPools = heapPools.toArray(new String[0]);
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
     * Sets what the record before the next one showed: the counts as the native waiter's first
     * wait begins, with no figure. Publishing thread, or before the engine's threads start.
     */
    void baseline(long[] counts, int offset) {
        System.arraycopy(counts, offset, recordBefore, 0, beans.length);
        recordBeforeKnown = true;
        recordBeforeOnePause = false;
        recordBeforeHeap = Long.MIN_VALUE;
        recordBeforeBeanAfter = -1;
    }

    /** Forgets the record before: records were lost between (the ring was lapped). */
    void forgetRecordBefore() {
        recordBeforeKnown = false;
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

    /**
     * Passes a record by unpublished (the publisher reached it too late for news): its
     * collections stay counted for the next event's {@link GCCompletion#missedBefore()}.
     */
    void skipRecord(long[] counts, int offset) {
        // Held as a baseline is: its counts, and no figure to compare the next one with.
        baseline(counts, offset);
    }

    private GCCompletion pauseEvent(long sequence, long nanoTime, long nativeHeapUsed,
            long[] counts, int offset, boolean readInfo) {
        long sinceEvent = 0;
        long countSum = 0;
        for (int i = 0; i < beans.length; i++) {
            long now = counts[offset + i];
            countSum += now;
            infos[i] = null;
            if (cycles[i] || now <= previous[i]) {
                continue;
            }
            sinceEvent += now - previous[i];
            if (readInfo) {
                infos[i] = infoFor(i, now);
            }
        }
        // The collection that ended last names the event; those that ended in the same pause
        // before it are told as such, not as missed.
        int chosen = -1;
        for (int i = 0; i < beans.length; i++) {
            if (cycles[i] || counts[offset + i] <= previous[i]) {
                continue;
            }
            if (chosen < 0 || endedAfter(i, chosen)) {
                chosen = i;
            }
        }
        Map<String, Long> samePause = null;
        long missed = sinceEvent;
        if (chosen >= 0) {
            missed--;
            for (int i = 0; i < beans.length; i++) {
                if (i != chosen && !cycles[i] && counts[offset + i] > previous[i]
                        && samePause(i, chosen)) {
                    if (samePause == null) {
                        samePause = new LinkedHashMap<>(4);
                    }
                    samePause.put(names[i], counts[offset + i]);
                    missed--;
                }
            }
        }
        // One pause since the record before: exactly the collections this event tells of, each
        // new in this record.
        boolean onePause = chosen >= 0 && recordBeforeKnown;
        for (int i = 0; onePause && i < beans.length; i++) {
            if (cycles[i]) {
                continue;
            }
            long fresh = counts[offset + i] - recordBefore[i];
            boolean told = i == chosen || samePause != null && samePause.containsKey(names[i]);
            onePause = told ? fresh == 1 : fresh == 0;
        }
        // And the figure is neither the one the library held at the record before (it keeps its
        // last figure when a measurement fails) nor the collection before's own, as its bean
        // tells it: an event that came after the pause (and after the counts moved again) would
        // carry that one.
        boolean vmPaired = nativeHeapUsed >= 0 && onePause && recordBeforeOnePause
                && nativeHeapUsed != recordBeforeHeap && recordBeforeBeanAfter >= 0
                && nativeHeapUsed != recordBeforeBeanAfter;
        GCCompletion.FigureGap gap;
        if (chosen < 0) {
            gap = GCCompletion.FigureGap.NOT_COUNTED;
        } else if (pausesOnly[chosen]) {
            gap = GCCompletion.FigureGap.CONCURRENT_PAUSE;
        } else if (!readInfo || infos[chosen] == null && (withGcInfo[chosen] == null
                || infoFailed)) {
            gap = GCCompletion.FigureGap.UNAVAILABLE;
        } else if (infos[chosen] == null) {
            gap = GCCompletion.FigureGap.SUPERSEDED;
        } else {
            gap = GCCompletion.FigureGap.NONE;
        }
        if (nativeHeapUsed >= 0 && !vmPaired && gap == GCCompletion.FigureGap.NONE) {
            gap = GCCompletion.FigureGap.VM_FIGURE_UNPAIRED;
        }
        GcInfo info = chosen < 0 ? null : infos[chosen];
        long beanAfter = heapAfter(chosen, info);
        GCCompletion event = event(GCCompletion.Kind.PAUSE, sequence, Math.max(0, missed),
                nanoTime, vmPaired ? nativeHeapUsed : -1, chosen,
                chosen < 0 ? -1 : counts[offset + chosen], info, beanAfter, countSum, samePause,
                gap);
        // Only once the event exists: a failed allocation leaves the counts to be read again.
        for (int i = 0; i < beans.length; i++) {
            if (!cycles[i]) {
                previous[i] = Math.max(previous[i], counts[offset + i]);
            }
            infos[i] = null;
        }
        System.arraycopy(counts, offset, recordBefore, 0, beans.length);
        recordBeforeKnown = true;
        recordBeforeOnePause = onePause;
        recordBeforeHeap = nativeHeapUsed;
        recordBeforeBeanAfter = beanAfter;
        return event;
    }

    // Whether bean a's collection ended after bean b's, both in the record being described: by
    // the GcInfos' end times, and within one millisecond by which one's "before" is the other's
    // "after". Without GcInfos, the later bean in the VM's order (young before old).
    private boolean endedAfter(int a, int b) {
        GcInfo x = infos[a];
        GcInfo y = infos[b];
        if (x == null || y == null) {
            return x != null || y == null && a > b;
        }
        if (x.getEndTime() != y.getEndTime()) {
            return x.getEndTime() > y.getEndTime();
        }
        return samePools(y.getMemoryUsageAfterGc(), x.getMemoryUsageBeforeGc());
    }

    // Whether bean first's collection ended in the same pause as, and just before, bean last's:
    // nothing ran between them (the heap's pools as the first left them are those the last
    // found) and no time passed between the first's end and the last's start.
    private boolean samePause(int first, int last) {
        GcInfo x = infos[first];
        GcInfo y = infos[last];
        if (x == null || y == null) {
            return false;
        }
        // G1's Remark and Cleanup (its "Concurrent GC" bean) are always a pause of their own;
        // a young collection just before one can leave the pools' figures unchanged.
        if (names[last].endsWith(" Concurrent GC") || names[first].endsWith(" Concurrent GC")) {
            return false;
        }
        long gap = y.getStartTime() - x.getEndTime();
        return gap >= 0 && gap <= 1
                && samePools(x.getMemoryUsageAfterGc(), y.getMemoryUsageBeforeGc());
    }

    private boolean samePools(Map<String, MemoryUsage> after, Map<String, MemoryUsage> before) {
        boolean any = false;
        for (String pool : heapPools) {
            MemoryUsage a = after.get(pool);
            MemoryUsage b = before.get(pool);
            if (a == null || b == null) {
                continue;
            }
            if (a.getUsed() != b.getUsed() || a.getCommitted() != b.getCommitted()) {
                return false;
            }
            any = true;
        }
        return any;
    }

    /**
     * Describes a concurrent cycle from its bean's notification. Called by the publishing thread
     * only, in order with the pauses.
     */
    GCCompletion cycleEvent(long sequence, long nanoTime, int bean, GcInfo info,
            long countSum) {
        long missed = Math.max(0, info.getId() - previous[bean] - 1);
        GCCompletion event = event(GCCompletion.Kind.CYCLE, sequence, missed, nanoTime, -1, bean,
                info.getId(), info, heapAfter(bean, info), countSum, null,
                GCCompletion.FigureGap.NONE);
        previous[bean] = Math.max(previous[bean], info.getId());
        return event;
    }

    /**
     * Every bean's count now, into {@code into}, which is returned: or a new array when it is
     * {@code null} or too short.
     */
    long[] counts(long[] into) {
        long[] counts = into != null && into.length >= beans.length ? into : new long[beans.length];
        readCounts(counts, 0);
        return counts;
    }

    /**
     * Whether an event tells of a collection that the counts {@code seen}, read when a wait
     * began, did not yet count: its own bean's count for a named collection (so that a cycle or
     * pause published late is still judged by its own id), the sum for a pause no bean counts.
     */
    boolean newTo(GCCompletion event, long[] seen, long seenSum) {
        if (beans.length == 0) {
            return true;
        }
        int bean = event.collectorIndex;
        if (bean >= 0 && bean < beans.length && event.gcId() >= 0) {
            return event.gcId() > seen[bean];
        }
        return event.collectionCountSum > seenSum;
    }

    /**
     * Publishing thread: reads every bean's GcInfo once and initialises the classes behind it,
     * so that the first event's read is faster (the first GcInfo built in a VM costs
     * milliseconds, during which later collections supersede the ones being described).
     */
    void warmUp() {
        for (int i = 0; i < beans.length; i++) {
            lastGcInfo(i);
        }
        for (String name : WARM_CLASSES) {
            try {
                Class.forName(name, true, null);
            } catch (ClassNotFoundException | LinkageError | SecurityException absent) {
                // Another VM's management classes: only the first read is slower.
            }
        }
    }

    private static final String[] WARM_CLASSES = {"com.sun.management.GcInfo",
        "com.sun.management.internal.GcInfoBuilder",
        "com.sun.management.internal.GcInfoCompositeData", "sun.management.LazyCompositeData",
        "sun.management.MemoryUsageCompositeData",
        "javax.management.openmbean.CompositeDataSupport"};

    // The GcInfo of collection "id" of the bean, or null once the bean has a later one: a
    // publisher that is behind does not pay for reading it. Never waits, and never parks: the
    // publisher's interrupt status is its wake-up channel and is often set here, which would turn
    // any park into a spin.
    private GcInfo infoFor(int bean, long id) {
        GcInfo held = ahead[bean];
        if (held != null && held.getId() <= id) {
            ahead[bean] = null;
            if (held.getId() == id) {
                infoFailed = false;
                return held;
            }
        }
        if (withGcInfo[bean] == null || count(beans[bean]) != id) {
            return null;
        }
        GcInfo last = lastGcInfo(bean);
        return last != null && last.getId() == id ? last : null;
    }

    /**
     * Publishing thread, just back from the library's wait: reads the GcInfo of every bean whose
     * count moved since the last event, so that the record the native waiter is writing meanwhile
     * finds its GcInfo read (the read is the slowest part of an event). Held until a record with
     * that id takes it, or one with a later id passes it.
     */
    void readAhead() {
        for (int i = 0; i < beans.length; i++) {
            if (cycles[i] || withGcInfo[i] == null) {
                continue;
            }
            long now = count(beans[i]);
            GcInfo held = ahead[i];
            if (now <= previous[i] || held != null && held.getId() >= now) {
                continue;
            }
            GcInfo info = lastGcInfo(i);
            ahead[i] = info != null && info.getId() > previous[i] ? info : null;
        }
    }

    private GcInfo lastGcInfo(int bean) {
        if (withGcInfo[bean] == null) {
            return null;
        }
        infoFailed = false;
        try {
            return withGcInfo[bean].getLastGcInfo();
        } catch (RuntimeException | OutOfMemoryError unavailable) {
            // Out of memory for the GcInfo: this event goes without its figures, the next
            // collection's is tried again.
            infoFailed = true;
            return null;
        } catch (LinkageError broken) {
            // A JDK class behind GcInfo failed its initialisation (out of memory in its static
            // initialiser, say) and fails every later use too: retrying would stop the broadcasts
            // for good. This bean's events go on without its figures.
            withGcInfo[bean] = null;
            infoFailed = true;
            return null;
        }
    }

    private GCCompletion event(GCCompletion.Kind kind, long sequence, long missed, long nanoTime,
            long nativeHeapUsed, int bean, long id, GcInfo info, long after, long countSum,
            Map<String, Long> samePause, GCCompletion.FigureGap gap) {
        String collector = bean < 0 ? null : names[bean];
        long start = -1;
        long duration = -1;
        long before = -1;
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
                start, duration, before, usageBefore, usageAfter, countSum, bean, samePause, gap);
    }

    // The bean's own heap-after figure in info: -1 without one, or for a concurrent collector's
    // pause (its GcInfo has before = after = 0).
    private long heapAfter(int bean, GcInfo info) {
        return info == null || pausesOnly[bean] ? -1 : heapUsed(info.getMemoryUsageAfterGc());
    }

    private long heapUsed(Map<String, MemoryUsage> usage) {
        long sum = 0;
        boolean any = false;
        for (String pool : heapPools) {
            MemoryUsage used = usage.get(pool);
            if (used != null) {
                sum += used.getUsed();
                any = true;
            }
        }
        return any ? sum : -1;
    }
}
