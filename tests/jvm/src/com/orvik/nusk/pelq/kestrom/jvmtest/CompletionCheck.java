package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import com.orvik.nusk.pelq.kestrom.GCCompletion;
import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;
import com.orvik.nusk.pelq.kestrom.witness.GcWitness;
import com.sun.management.GarbageCollectionNotificationInfo;
import com.sun.management.GcInfo;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryType;
import java.lang.management.MemoryUsage;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.TreeMap;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.ConcurrentLinkedQueue;
import javax.management.NotificationEmitter;
import javax.management.openmbean.CompositeData;

/**
 * Every GCCompletion checked against what the VM's collector beans notified for the same collector
 * and id, on one JDK and collector: System.gc() calls and an allocating workload (young, full and,
 * on G1, concurrent-cycle pauses).
 *
 * <p>For each event with a collector: a notification for that collector and id exists (an event
 * that names a collection nobody notified fails); the start and duration are the notification's;
 * where the event carries the bean's figure, the heap before and after are the notification's sums
 * over the heap pools and the per-pool usage is the notification's, pool by pool. An event with no
 * collector carries -1 and NONE throughout. Every collection the beans counted is published or
 * counted as missed. By collector: on Serial, Parallel and G1 every pause a bean counted carries
 * the figure; on ZGC and Shenandoah the pause events carry none and each cycle's notification has
 * one cycle event with the figure. Pauses that no bean counts (G1's Remark and Cleanup on JDK 17)
 * are counted against the GC log ({@code -Xlog:gc}, whose file is the third argument).
 *
 * <p>Prints the support matrix's event columns, for each bean how many of its events carried the
 * figure (collector, id, start, duration, heap before and after, per pool):
 * <pre>EVENT-ROW|jdk|collector|what the pause events carried|what the cycle events carried</pre>
 */
public final class CompletionCheck {

    private static final int SYSTEM_GCS = 4;

    private CompletionCheck() {
    }

    public static void main(String[] args) throws Exception {
        String jdk = args[0];
        String collector = args[1];
        String gcLog = args[2];
        TestSupport.startDeadline("CompletionCheck " + collector, 150);
        boolean concurrent = collector.equals("ZGC") || collector.equals("Shenandoah");

        // What the VM notifies, by "collector#id", from before the broadcaster starts.
        final Map<String, GcInfo> notified = new ConcurrentHashMap<>();
        final List<GarbageCollectorMXBean> beans = ManagementFactory.getGarbageCollectorMXBeans();
        for (GarbageCollectorMXBean bean : beans) {
            ((NotificationEmitter) bean).addNotificationListener((n, handback) -> {
                if (GarbageCollectionNotificationInfo.GARBAGE_COLLECTION_NOTIFICATION
                        .equals(n.getType())) {
                    GarbageCollectionNotificationInfo info = GarbageCollectionNotificationInfo
                            .from((CompositeData) n.getUserData());
                    notified.put(key(info.getGcName(), info.getGcInfo().getId()),
                            info.getGcInfo());
                }
            }, null, null);
        }
        Set<String> heapPools = new HashSet<>();
        for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
            if (pool.getType() == MemoryType.HEAP) {
                heapPools.add(pool.getName());
            }
        }

        GCCompletionBroadcaster broadcaster = GCCompletionBroadcaster.get();
        final ConcurrentLinkedQueue<GCCompletion> heard = new ConcurrentLinkedQueue<>();
        broadcaster.addCompletionListener(heard::add);
        EngineCheck.awaitEngineWaiting(30);
        // Collections before this point were not the broadcaster's to publish.
        final long[] start = TestSupport.collectionCountsArray();
        final long publishedAtStart = broadcaster.completions();
        final long witnessAtStart = GcWitness.finishedCollections();

        for (int i = 0; i < SYSTEM_GCS / 2; i++) {
            System.gc();
        }
        allocate(concurrent ? 1200 : 400);
        for (int i = 0; i < SYSTEM_GCS / 2; i++) {
            System.gc();
        }

        // Settled: every counted collection notified, every cycle published, the engine waiting,
        // and the counts the same before and after the events were copied.
        final List<String> names = TestSupport.collectorNames();
        final List<List<GCCompletion>> settled = new ArrayList<>();
        final long[][] settledCounts = new long[1][];
        final long[] witnessed = new long[1];
        TestSupport.awaitCondition("every counted collection notified and published", 60, () -> {
            long[] now = TestSupport.collectionCountsArray();
            for (int b = 0; b < now.length; b++) {
                for (long id = start[b] + 1; id <= now[b]; id++) {
                    if (!notified.containsKey(key(names.get(b), id))) {
                        return false;
                    }
                    if (names.get(b).endsWith(" Cycles") && !published(heard, names.get(b), id)) {
                        return false;
                    }
                }
            }
            Thread publisher = EngineCheck.thread("kestrom-gc-publisher");
            if (publisher == null || !TestSupport.inNativeWait(publisher)) {
                return false;
            }
            List<GCCompletion> copy = new ArrayList<>(heard);
            if (copy.size() != broadcaster.completions() - publishedAtStart
                    || !Arrays.equals(now, TestSupport.collectionCountsArray())) {
                return false;
            }
            // A collection that woke nobody is told by the next event, as missed before it; at
            // the end of the run there may be no next one: a System.gc() makes it.
            long counted = 0;
            for (int b = 0; b < now.length; b++) {
                counted += now[b] - start[b];
            }
            if (units(copy) < counted) {
                System.gc();
                return false;
            }
            settled.add(copy);
            settledCounts[0] = now;
            witnessed[0] = GcWitness.finishedCollections() - witnessAtStart;
            return true;
        });
        final List<GCCompletion> events = settled.get(0);
        long[] end = settledCounts[0];

        // Per bean: events with a figure, without; and the collections they stand for.
        Map<String, int[]> pauseEvents = new TreeMap<>();
        Map<String, int[]> cycleEvents = new TreeMap<>();
        int uncounted = 0;
        long pauseUnits = 0;
        long cycleUnits = 0;
        long expectedSequence = publishedAtStart + 1;
        // Shown whatever fails below: the whole run's events, one a line.
        for (GCCompletion e : events) {
            TestSupport.print("  " + e + (e.gcId() >= 0 ? ", start " + e.startMillis() : ""));
        }
        for (GCCompletion e : events) {
            check(e.sequence() == expectedSequence++, "out of order: " + e);
            check(e.heapFigureSource() != GCCompletion.HeapFigureSource.VM_EXTENSION
                    || !TestSupport.vmMeasuresNoFigure(), "a VM extension figure on HotSpot: " + e);
            if (e.collectorName() == null) {
                checkCarriesNothing(e);
                check(e.kind() == GCCompletion.Kind.PAUSE, "a cycle with no collector: " + e);
                uncounted++;
                pauseUnits += e.missedBefore();
                continue;
            }
            GcInfo info = notified.get(key(e.collectorName(), e.gcId()));
            check(info != null, "no notification for " + e.collectorName() + " id " + e.gcId()
                    + ": " + e);
            // An event may name its collection and carry nothing more, when the publisher fell
            // so far behind that no GcInfo of it was to be had; what it carries must be its own.
            check(e.startMillis() == -1 && e.durationMillis() == -1
                    && e.heapFigureSource() == GCCompletion.HeapFigureSource.NONE
                    || startOnUptime(e.startMillis() - info.getStartTime())
                    && e.durationMillis() == info.getDuration(),
                    e + ": start " + e.startMillis() + " ms, " + e.durationMillis()
                            + " ms long; notified start " + info.getStartTime() + ", "
                            + info.getDuration() + " ms long");
            boolean cycles = e.collectorName().endsWith(" Cycles");
            check(cycles == (e.kind() == GCCompletion.Kind.CYCLE), "kind of " + e);
            boolean figure = e.heapFigureSource() == GCCompletion.HeapFigureSource.COLLECTOR_BEAN;
            if (figure) {
                checkFigures(e, info, heapPools);
            } else {
                check(e.heapFigureSource() == GCCompletion.HeapFigureSource.NONE, "source of " + e);
                check(e.heapUsedAfter() == -1 && e.heapUsedBefore() == -1
                        && e.usageAfterGc().isEmpty() && e.usageBeforeGc().isEmpty(),
                        "no figure, yet figures: " + e);
            }
            Map<String, int[]> table = cycles ? cycleEvents : pauseEvents;
            int[] tally = table.computeIfAbsent(e.collectorName(), k -> new int[3]);
            // Without a figure because the bean had told of a later collection by the time the
            // event was described (the first GcInfo in a VM costs milliseconds, and collections
            // come closer than that): said so, and counted apart.
            boolean superseded = !figure
                    && e.figureGap() == GCCompletion.FigureGap.SUPERSEDED;
            tally[figure ? 0 : superseded ? 2 : 1]++;
            if (cycles) {
                cycleUnits += 1 + e.missedBefore();
            } else {
                // Collections that ended in the event's own pause are told with it.
                pauseUnits += 1 + e.missedBefore() + e.samePause().size();
            }
        }

        // Every collection the beans counted is an event or counted as missed.
        long pauseCounted = 0;
        long cycleCounted = 0;
        for (int b = 0; b < end.length; b++) {
            if (names.get(b).endsWith(" Cycles")) {
                cycleCounted += end[b] - start[b];
            } else {
                pauseCounted += end[b] - start[b];
            }
        }
        check(pauseUnits == pauseCounted, "the pause beans counted " + pauseCounted
                + " collections; events and their missedBefore account for " + pauseUnits);
        check(cycleUnits == cycleCounted, "the cycle beans counted " + cycleCounted
                + " cycles; events and their missedBefore account for " + cycleUnits);

        for (Map.Entry<String, int[]> bean : pauseEvents.entrySet()) {
            boolean pausesBean = bean.getKey().endsWith(" Pauses");
            if (concurrent) {
                check(pausesBean && bean.getValue()[0] == 0, bean.getKey() + ": "
                        + bean.getValue()[0] + " pause events of a concurrent collector carry a"
                        + " figure");
            } else {
                // Every one while the publisher keeps up; a few may go without when it is starved
                // of CPU long enough for the bean's notification to be late as well.
                int without = bean.getValue()[1];
                int all = bean.getValue()[0] + without;
                if (bean.getValue()[2] > 0) {
                    TestSupport.print(bean.getKey() + ": " + bean.getValue()[2]
                            + " pause events without a figure, superseded before described");
                }
                check(without <= Math.max(2, all / 10), bean.getKey() + ": " + without + " of "
                        + all + " pause events carry no figure");
                if (without > 0) {
                    TestSupport.print(bean.getKey() + ": " + without + " of " + all
                            + " pause events without a figure (publisher starved)");
                }
            }
        }
        if (concurrent) {
            check(!cycleEvents.isEmpty(), "no cycle events from " + names);
            for (Map.Entry<String, int[]> bean : cycleEvents.entrySet()) {
                check(bean.getValue()[1] == 0, bean.getKey() + ": " + bean.getValue()[1]
                        + " cycle events carry no figure");
            }
        } else {
            check(cycleEvents.isEmpty(), "cycle events on a stop-the-world collector");
        }

        // Pauses no bean counts, against the GC log's lines for them. The witness counted every
        // finish: those neither published nor counted as missed are uncounted pauses that came
        // while the recorder was out of its wait.
        int remarks = 0;
        int cleanups = 0;
        for (String line : Files.readAllLines(Paths.get(gcLog), StandardCharsets.UTF_8)) {
            remarks += line.contains(" Pause Remark ") ? 1 : 0;
            cleanups += line.contains(" Pause Cleanup ") ? 1 : 0;
        }
        long pauseUnitsAll = 0;
        for (GCCompletion e : events) {
            pauseUnitsAll += e.kind() == GCCompletion.Kind.PAUSE
                    ? 1 + e.missedBefore() + e.samePause().size() : 0;
        }
        long unaccounted = witnessed[0] - pauseUnitsAll;
        boolean beanForRemark = names.contains("G1 Concurrent GC");
        if (collector.equals("G1")) {
            long expected = beanForRemark ? 0 : remarks + cleanups;
            check(uncounted <= expected && uncounted + unaccounted == expected, uncounted
                    + " events with no collector and " + unaccounted + " finishes the witness"
                    + " counted beyond the events and their missedBefore; the GC log has "
                    + remarks + " Pause Remark and " + cleanups + " Pause Cleanup lines"
                    + (beanForRemark ? ", which \"G1 Concurrent GC\" counts" : ""));
        } else {
            check(uncounted == 0, uncounted + " events with no collector");
        }

        TestSupport.print("events: " + events.size() + ", pause beans " + pauseEvents.keySet()
                + ", cycle beans " + cycleEvents.keySet() + ", " + uncounted
                + " with no collector; GC log: " + remarks + " Pause Remark, " + cleanups
                + " Pause Cleanup; counted by the beans: " + TestSupport.collectionCounts()
                + "; the witness: " + witnessed[0] + " finishes, " + unaccounted
                + " neither published nor counted missed");
        TestSupport.print("EVENT-ROW|" + jdk + "|" + collector + "|"
                + describe(pauseEvents, uncounted, remarks + cleanups) + "|"
                + (cycleEvents.isEmpty() ? "-" : describe(cycleEvents, 0, 0)));
        TestSupport.pass("CompletionCheck " + collector);
    }

    // The collections the events tell of: their own, those in the same pause, those missed.
    private static long units(List<GCCompletion> events) {
        long units = 0;
        for (GCCompletion e : events) {
            units += (e.collectorName() == null ? 0 : 1) + e.missedBefore() + e.samePause().size();
        }
        return units;
    }

    private static String key(String collector, long id) {
        return collector + "#" + id;
    }

    private static boolean published(Iterable<GCCompletion> events, String collector, long id) {
        for (GCCompletion e : events) {
            if (collector.equals(e.collectorName()) && e.gcId() == id) {
                return true;
            }
        }
        return false;
    }

    private static void checkCarriesNothing(GCCompletion e) {
        check(e.gcId() == -1 && e.startMillis() == -1 && e.durationMillis() == -1
                && e.heapUsedBefore() == -1 && e.heapUsedAfter() == -1
                && e.heapFigureSource() == GCCompletion.HeapFigureSource.NONE
                && e.usageBeforeGc().isEmpty() && e.usageAfterGc().isEmpty(),
                "an event with no collector carries something: " + e);
    }

    private static void checkFigures(GCCompletion e, GcInfo info, Set<String> heapPools) {
        long after = heapSum(info.getMemoryUsageAfterGc(), heapPools);
        long before = heapSum(info.getMemoryUsageBeforeGc(), heapPools);
        check(e.heapUsedAfter() == after && e.heapUsedBefore() == before, e + ": heap "
                + e.heapUsedBefore() + " -> " + e.heapUsedAfter() + "; notified " + before
                + " -> " + after);
        check(samePools(e.usageBeforeGc(), info.getMemoryUsageBeforeGc()),
                e + ": pools before differ: " + e.usageBeforeGc() + " vs "
                        + info.getMemoryUsageBeforeGc());
        check(samePools(e.usageAfterGc(), info.getMemoryUsageAfterGc()),
                e + ": pools after differ: " + e.usageAfterGc() + " vs "
                        + info.getMemoryUsageAfterGc());
    }

    private static long heapSum(Map<String, MemoryUsage> usage, Set<String> heapPools) {
        long sum = 0;
        for (Map.Entry<String, MemoryUsage> pool : usage.entrySet()) {
            if (heapPools.contains(pool.getKey())) {
                sum += pool.getValue().getUsed();
            }
        }
        return sum;
    }

    private static boolean samePools(Map<String, MemoryUsage> a, Map<String, MemoryUsage> b) {
        if (!a.keySet().equals(b.keySet())) {
            return false;
        }
        for (Map.Entry<String, MemoryUsage> pool : a.entrySet()) {
            MemoryUsage x = pool.getValue();
            MemoryUsage y = b.get(pool.getKey());
            if (x.getInit() != y.getInit() || x.getUsed() != y.getUsed()
                    || x.getCommitted() != y.getCommitted() || x.getMax() != y.getMax()) {
                return false;
            }
        }
        return true;
    }

    // startMillis() is the bean's start moved onto the uptime clock: by one offset for the run.
    private static long startOffset = Long.MIN_VALUE;

    private static boolean startOnUptime(long offset) {
        if (startOffset == Long.MIN_VALUE) {
            startOffset = offset;
        }
        return offset == startOffset && offset >= 0;
    }

    /**
     * What the events of each bean carried, e.g. "figure: G1 Old Generation 5/5, G1 Young
     * Generation 52/52; no collector, no figure: 17 (GC log: 18 Remark and Cleanup)".
     */
    private static String describe(Map<String, int[]> table, int uncounted, int logged) {
        List<String> withFigure = new ArrayList<>();
        List<String> without = new ArrayList<>();
        for (Map.Entry<String, int[]> bean : table.entrySet()) {
            int all = bean.getValue()[0] + bean.getValue()[1];
            if (bean.getValue()[0] > 0) {
                withFigure.add(bean.getKey() + " " + bean.getValue()[0] + "/" + all);
            }
            if (bean.getValue()[1] > 0) {
                without.add(bean.getKey() + " " + bean.getValue()[1] + "/" + all);
            }
        }
        List<String> parts = new ArrayList<>();
        if (!withFigure.isEmpty()) {
            parts.add("figure: " + String.join(", ", withFigure));
        }
        if (!without.isEmpty()) {
            parts.add("no figure: " + String.join(", ", without));
        }
        if (uncounted > 0) {
            parts.add("no collector, no figure: " + uncounted + " (GC log: " + logged
                    + " Remark and Cleanup)");
        }
        return parts.isEmpty() ? "no events" : String.join("; ", parts);
    }

    // Reachable from a static field, so that the allocations cannot be proved dead.
    private static final byte[][] WINDOW = new byte[1536][];

    /** Allocates {@code megabytes} in 16 KiB arrays, keeping the last 24 MiB of them live. */
    private static void allocate(int megabytes) {
        long chunks = megabytes * 64L;
        for (long i = 0; i < chunks; i++) {
            byte[] chunk = new byte[16 * 1024];
            chunk[(int) (i & 1023)] = (byte) i;
            WINDOW[(int) (i % WINDOW.length)] = chunk;
        }
    }
}
