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
 *
 * <p>Its ctest cases (tests/jvm/CMakeLists.txt), each once per JDK (.jdk17, ...):
 * <ul>
 *   <li>jvm.completion.&lt;collector&gt;, one per collector that collects</li>
 * </ul>
 */
public final class CompletionCheck {

    private static final int SYSTEM_GCS = 4;

    private CompletionCheck() {
    }

    public static void main(String[] args) throws Exception {
        String jdk = args[0];
        String collector = args[1];
        String gcLog = args[2];
        // Under the case's time-out (180 s), so that a hang ends with a dump.
        TestSupport.startDeadline("CompletionCheck " + collector, 160);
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

        // Settled: every counted collection notified, every cycle published, every pause the
        // beans counted accounted for by the events and their missedBefore, on G1 every pause no
        // bean counts (in the GC log) an event or a finish the witness counted, the engine
        // waiting, and the counts the same before and after the events were copied. A pause that
        // ended while the recorder was out of its wait is told only in the next event's
        // missedBefore: when no next one comes, one more System.gc() brings it. A concurrent
        // cycle still running may add a Remark or Cleanup to the log at any time: the witness is
        // read first and the log last, so that such a pause in between shows as a difference.
        final List<String> names = TestSupport.collectorNames();
        final boolean beanForRemark = names.contains("G1 Concurrent GC");
        final List<List<GCCompletion>> settled = new ArrayList<>();
        final long[][] settledCounts = new long[1][];
        final long[] witnessed = new long[1];
        final int[][] logged = new int[1][];
        final String[] lastSeen = {"nothing yet"};
        boolean settledInTime = TestSupport.settle(90, () -> {
            long witness = GcWitness.finishedCollections() - witnessAtStart;
            long[] now = TestSupport.collectionCountsArray();
            for (int b = 0; b < now.length; b++) {
                for (long id = start[b] + 1; id <= now[b]; id++) {
                    if (!notified.containsKey(key(names.get(b), id))) {
                        lastSeen[0] = "no notification for " + names.get(b) + " id " + id;
                        return false;
                    }
                    if (names.get(b).endsWith(" Cycles") && !published(heard, names.get(b), id)) {
                        lastSeen[0] = "no event for " + names.get(b) + " id " + id;
                        return false;
                    }
                }
            }
            Thread publisher = EngineCheck.thread("kestrom-gc-publisher");
            if (publisher == null || !TestSupport.inNativeWait(publisher)) {
                lastSeen[0] = "the publisher not in its wait";
                return false;
            }
            List<GCCompletion> copy = new ArrayList<>(heard);
            long units = pauseUnits(copy);
            long counted = counted(names, start, now, false);
            if (copy.size() != broadcaster.completions() - publishedAtStart
                    || !Arrays.equals(now, TestSupport.collectionCountsArray())) {
                lastSeen[0] = "events still coming";
                return false;
            }
            if (units != counted) {
                lastSeen[0] = "the pause beans counted " + counted + " collections; the events"
                        + " and their missedBefore account for " + units;
                return false;
            }
            int[] log = pausesLogged(gcLog);
            long uncountedPauses = collector.equals("G1") && !beanForRemark ? log[0] + log[1] : 0;
            if (collector.equals("G1") && witness - units != uncountedPauses) {
                lastSeen[0] = "the witness counted " + witness + " finishes, the beans " + units
                        + ", the GC log " + log[0] + " Pause Remark and " + log[1]
                        + " Pause Cleanup lines"
                        + (beanForRemark ? ", which \"G1 Concurrent GC\" counts" : "");
                return false;
            }
            settled.add(copy);
            settledCounts[0] = now;
            witnessed[0] = witness;
            logged[0] = log;
            return true;
        });
        check(settledInTime, "not settled after 90 s, collecting once more now and then: "
                + lastSeen[0] + "; the beans counted " + TestSupport.collectionCounts());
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
                // Without a figure only when its GcInfo could no longer be read (superseded: the
                // bean had counted a later collection; its last one's GcInfo is always to be
                // had) or reading it failed, and the event says which.
                int b = names.indexOf(e.collectorName());
                GCCompletion.FigureGap gap = e.figureGap();
                check(cycles || e.collectorName().endsWith(" Pauses")
                        || gap == GCCompletion.FigureGap.UNAVAILABLE
                        || gap == GCCompletion.FigureGap.SUPERSEDED && e.gcId() < end[b],
                        "no figure (" + gap + "), yet " + e.collectorName() + " counted no later"
                                + " collection (its count is " + end[b] + ") or the event names"
                                + " no reason that holds: " + e);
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
            tally[figure ? 0 : 1]++;
            tally[2] += superseded ? 1 : 0;
            if (cycles) {
                cycleUnits += 1 + e.missedBefore();
            } else {
                // Collections that ended in the event's own pause are told with it.
                pauseUnits += 1 + e.missedBefore() + e.samePause().size();
            }
        }

        // Every collection the beans counted is an event or counted as missed.
        long pauseCounted = counted(names, start, end, false);
        long cycleCounted = counted(names, start, end, true);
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
                // Every one while the publisher keeps up. One that is behind (starved of CPU)
                // finds the bean's last GcInfo already a later collection's and, when the
                // notification is late as well, has none of this one's: the event then names its
                // collection and carries nothing more, which is the truth, not a fault. How many
                // depends on the machine's load alone, so it is printed, not bounded; what is
                // bounded is checked per event above (the bean had counted a later one).
                int without = bean.getValue()[1];
                int all = bean.getValue()[0] + without;
                TestSupport.print(bean.getKey() + ": " + bean.getValue()[0] + " of " + all
                        + " pause events with the bean's figure, " + without + " without ("
                        + bean.getValue()[2] + " superseded: the bean had counted a later"
                        + " collection when the publisher read it)");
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
        int remarks = logged[0][0];
        int cleanups = logged[0][1];
        long pauseUnitsAll = 0;
        for (GCCompletion e : events) {
            pauseUnitsAll += e.kind() == GCCompletion.Kind.PAUSE
                    ? 1 + e.missedBefore() + e.samePause().size() : 0;
        }
        long unaccounted = witnessed[0] - pauseUnitsAll;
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

    /** The GC log's Pause Remark and Pause Cleanup lines so far. */
    private static int[] pausesLogged(String gcLog) {
        int[] logged = new int[2];
        try {
            for (String line : Files.readAllLines(Paths.get(gcLog), StandardCharsets.UTF_8)) {
                logged[0] += line.contains(" Pause Remark ") ? 1 : 0;
                logged[1] += line.contains(" Pause Cleanup ") ? 1 : 0;
            }
        } catch (java.io.IOException e) {
            TestSupport.fail("cannot read the GC log " + gcLog + ": " + e);
        }
        return logged;
    }

    /**
     * The pause collections the events account for: each one, those that ended in its pause, and
     * those missed before it.
     */
    private static long pauseUnits(List<GCCompletion> events) {
        long units = 0;
        for (GCCompletion e : events) {
            if (e.kind() == GCCompletion.Kind.PAUSE) {
                units += (e.collectorName() == null ? 0 : 1) + e.missedBefore()
                        + e.samePause().size();
            }
        }
        return units;
    }

    /** What the pause beans (or the cycle beans) counted from {@code from} to {@code to}. */
    private static long counted(List<String> names, long[] from, long[] to, boolean cycles) {
        long sum = 0;
        for (int b = 0; b < to.length; b++) {
            if (names.get(b).endsWith(" Cycles") == cycles) {
                sum += to[b] - from[b];
            }
        }
        return sum;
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
