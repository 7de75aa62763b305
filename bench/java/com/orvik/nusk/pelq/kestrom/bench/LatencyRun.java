package com.orvik.nusk.pelq.kestrom.bench;

import com.orvik.nusk.pelq.kestrom.GCCompletion;
import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;
import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

import java.io.PrintWriter;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryType;
import java.lang.management.MemoryUsage;
import java.util.List;
import java.util.Map;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicLongArray;

/**
 * Latency of one collection's delivery to Java code, several ways at once in one VM: a thread
 * waiting in waitForGCCompletion, a GCCompletion with its figure, collector and duration to a
 * thread in GCCompletionBroadcaster.awaitCompletion and to a completion listener, a
 * GarbageCollectorMXBean notification listener (which carries the same data) and a JFR
 * RecordingStream on jdk.GarbageCollection; and, beside them, the return of System.gc() itself
 * and two limits: a Java thread spinning on the timestamping agent's count of finishes, and a
 * native thread that agent's callback wakes through a condition variable. All measured from the
 * end of the same pause.
 */
final class LatencyRun {

    private static final int WAKE_SLOTS = 1 << 16;

    private LatencyRun() {
    }

    /** The mechanisms --only may name, each of which can run alone in its VM. */
    static final List<String> MECHANISMS = java.util.Arrays.asList("kestrom", "exact", "gcinfo",
            "event", "mxbean", "jfr", "limits");

    static void run(Map<String, String> args, PrintWriter out) throws Exception {
        final int rounds = Bench.intArg(args, "rounds", 300);
        final int warmup = Bench.intArg(args, "warmup", 10);
        final int gapMillis = Bench.intArg(args, "gap-ms", 20);
        // Young collections, made by allocating until one comes, rather than System.gc().
        final boolean young = args.containsKey("young");
        final String only = args.get("only");
        if (only != null && !MECHANISMS.contains(only)) {
            throw new IllegalArgumentException("--only " + String.join("|", MECHANISMS));
        }
        final boolean kestrom = only == null || "kestrom".equals(only);
        final boolean exact = only == null || "exact".equals(only);
        // After a full collection, the exact figure the cheapest way is not what an event with
        // the collection's duration and pools needs: that is its GcInfo, read here apart.
        final boolean gcinfo = (only == null || "gcinfo".equals(only)) && !young;
        final boolean event = only == null || "event".equals(only);
        final boolean mx = only == null || "mxbean".equals(only);
        // JFR's deliveries are matched to System.gc() calls by their reported start.
        final boolean jfrOn = (only == null || "jfr".equals(only)) && !young;
        final boolean limits = only == null || "limits".equals(only);
        Bench.requireBracketed();
        if (kestrom || exact || gcinfo || event) {
            Bench.requireKestrom();
        }
        Bench.buildLiveData(Bench.intArg(args, "live", 100000));
        out.println("# collections=" + (young ? "young" : "full"));
        out.println("# only=" + (only == null ? "all" : only));

        // The Kestrom waiter stamps its return and the index of the newest pause at that moment.
        final AtomicLongArray wakes = stampSlots();
        final AtomicLong armed = new AtomicLong();
        final Thread waiter = new Thread(new Runnable() {
            @Override
            public void run() {
                while (true) {
                    armed.incrementAndGet();
                    JvmtiGlobalGCDetector.waitForGCCompletion();
                    final long now = System.nanoTime();
                    final long index = PauseClock.collections() - 1;
                    if (index >= 0 && index < WAKE_SLOTS) {
                        wakes.compareAndSet((int) index, PauseClock.NO_STAMP, now);
                    }
                }
            }
        }, "kestrom-waiter");
        waiter.setDaemon(true);

        // The reference for the full event: a thread back from waitForGCCompletion that then
        // reads the exact figure itself, the cheapest way the VM offers it: after a full
        // collection the heap pools' collection usage, after a young one the young bean's GcInfo.
        final AtomicLongArray exactWakes = stampSlots();
        final AtomicLong exactArmed = new AtomicLong();
        final ExactFigure figure = new ExactFigure(young);
        final Thread exactWaiter =
                directThenRead("exact-figure-waiter", exactArmed, exactWakes, figure::read);

        // The bound for an event that carries the GcInfo: back from waitForGCCompletion, the
        // GcInfo of the collection whose bean counted it, and the heap after it from there.
        final AtomicLongArray infoWakes = stampSlots();
        final AtomicLong infoArmed = new AtomicLong();
        final InfoFigure info = new InfoFigure();
        final Thread infoWaiter =
                directThenRead("gcinfo-waiter", infoArmed, infoWakes, info::read);

        // The physical limit: a Java thread that does nothing but read the count the finish
        // callback writes, so it sees the end of the pause the moment the VM lets Java run.
        final AtomicLongArray spins = stampSlots();
        final Thread spinner = new Thread(new Runnable() {
            @Override
            public void run() {
                long seen = PauseClock.collections();
                while (true) {
                    final long count = PauseClock.collections();
                    if (count != seen) {
                        final long now = System.nanoTime();
                        if (count - 1 < WAKE_SLOTS) {
                            spins.compareAndSet((int) (count - 1), PauseClock.NO_STAMP, now);
                        }
                        seen = count;
                    }
                }
            }
        }, "limit-spinner");
        spinner.setDaemon(true);
        if (limits) {
            PauseClock.startNativeWaiter();
        }

        // The event with its full content: each side reads the figure, the collector and the
        // duration before it stamps; an event without them is not counted as delivered.
        final AtomicLongArray eventWaits = stampSlots();
        final AtomicLongArray eventListened = stampSlots();
        final GCCompletionBroadcaster broadcaster = event ? GCCompletionBroadcaster.get() : null;
        if (event) {
            broadcaster.addCompletionListener(c -> stampFull(eventListened, c));
        }
        final Thread eventWaiter = new Thread(new Runnable() {
            @Override
            public void run() {
                try {
                    while (true) {
                        stampFull(eventWaits, broadcaster.awaitCompletion());
                    }
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, "completion-waiter");
        eventWaiter.setDaemon(true);

        final MxBeanProbe mxbean = new MxBeanProbe();
        if (mx) {
            mxbean.start();
        }
        final DeliveryProbe jfr = jfrOn ? Bench.jfrProbe() : null;
        if (jfr != null) {
            jfr.start();
            // The stream delivers only what it recorded after it started: collect until it has
            // shown one collection, so that every measured round falls inside the recording.
            final long deadline = System.nanoTime() + 30000000000L;
            boolean live = false;
            while (!live && System.nanoTime() < deadline) {
                System.gc();
                live = jfr.awaitExplicit(1, 500);
            }
            out.println("# jfr_stream_live=" + live);
        } else {
            out.println("# jfr=" + (!jfrOn ? "not armed" : "not available before JDK 14"));
        }

        if (kestrom) {
            waiter.start();
            awaitAbove(armed, 0, 10000);
        }
        if (exact) {
            exactWaiter.start();
            awaitAbove(exactArmed, 0, 10000);
        }
        if (gcinfo) {
            infoWaiter.start();
            awaitAbove(infoArmed, 0, 10000);
        }
        if (limits) {
            spinner.start();
        }
        if (event) {
            eventWaiter.start();
        }
        Bench.sleepMillis(gapMillis);

        final int total = warmup + rounds;
        final Collection[] collections = new Collection[total];
        int mxbeanTimeouts = 0;
        int waiterTimeouts = 0;
        for (int r = 0; r < total; r++) {
            final long armedBefore = armed.get();
            final long exactBefore = exactArmed.get();
            final long infoBefore = infoArmed.get();
            final long opened = PauseClock.collections();
            mxbean.setRound(r);
            if (jfr != null) {
                jfr.setRound(r);
            }
            collections[r] = young ? Collection.allocateUntilPause(opened)
                    : Collection.collect(opened);
            if ((kestrom && !awaitAbove(armed, armedBefore, 2000))
                    || (exact && !awaitAbove(exactArmed, exactBefore, 2000))
                    || (gcinfo && !awaitAbove(infoArmed, infoBefore, 2000))) {
                waiterTimeouts++;
            }
            if (event) {
                awaitStamp(eventWaits, collections[r].index, 2000);
            }
            if (mx && !mxbean.awaitRound(r, 2000, !young)) {
                mxbeanTimeouts++;
            }
            Bench.sleepMillis(gapMillis);
        }
        out.println("# waiter_timeouts=" + waiterTimeouts);
        out.println("# mxbean_timeouts=" + mxbeanTimeouts);

        long[] jfrReceived = new long[total];
        java.util.Arrays.fill(jfrReceived, PauseClock.NO_STAMP);
        if (jfr != null) {
            // JFR flushes its stream about once a second; wait for the last round to come out.
            final long deadline = System.nanoTime() + 10000000000L;
            do {
                jfrReceived = matchByReportedStart(jfr.snapshot(), collections, gapMillis, out,
                        false);
                if (jfrReceived[total - 1] != PauseClock.NO_STAMP) {
                    break;
                }
                Bench.sleepMillis(100);
            } while (System.nanoTime() < deadline);
            jfrReceived = matchByReportedStart(jfr.snapshot(), collections, gapMillis, out, true);
            jfr.close();
        }
        // A young collection's notification names the VM's own cause.
        final long[] mxReceived = firstInRound(mxbean.snapshot(), total, !young);
        mxbean.close();

        out.println("round\twarmup\tvalid\tpauses\tpause_ns\thandler_ns\tkestrom_ns\tmxbean_ns"
                + "\tjfr_ns\tgcreturn_ns\tspin_ns\tnative_ns\tevent_wait_ns\tevent_listener_ns"
                + "\texact_ns\tgcinfo_ns");
        for (int r = 0; r < total; r++) {
            final Collection c = collections[r];
            out.println(r + "\t" + (r < warmup ? 1 : 0) + "\t" + (c.valid() ? 1 : 0) + "\t"
                    + c.pauses + "\t" + c.pauseNanos + "\t" + c.handlerNanos + "\t"
                    + since(slot(wakes, c), c) + "\t" + since(mxReceived[r], c) + "\t"
                    + since(jfrReceived[r], c) + "\t" + (young ? "NA" : since(c.callReturn, c))
                    + "\t" + since(slot(spins, c), c) + "\t"
                    + since(limits ? PauseClock.nativeWakeNanos(c.index) : PauseClock.NO_STAMP, c)
                    + "\t" + since(slot(eventWaits, c), c) + "\t"
                    + since(slot(eventListened, c), c) + "\t" + since(slot(exactWakes, c), c)
                    + "\t" + since(slot(infoWakes, c), c));
        }
    }

    /**
     * The heap in use after the newest collection, read the cheapest exact way: the sum of the
     * heap pools' collection usage after a full collection (the VM sets it at every collection
     * of the pool, so after a young one the old pools' figures are stale), the young bean's
     * GcInfo after a young one (waiting, briefly, for the GcInfo of a collection newer than the
     * last one read). -1 when there is none.
     */
    static final class ExactFigure {
        private final boolean young;
        private final List<MemoryPoolMXBean> heapPools = new java.util.ArrayList<MemoryPoolMXBean>();
        private final String[] heapNames = heapPoolNames();
        private final com.sun.management.GarbageCollectorMXBean youngBean;
        private long lastId = -1;

        ExactFigure(boolean young) {
            this.young = young;
            for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
                if (pool.getType() == MemoryType.HEAP) {
                    heapPools.add(pool);
                }
            }
            youngBean = youngBean();
        }

        /**
         * The young collections' bean, by HotSpot's names (Parallel lists PS MarkSweep first, and
         * G1 on JDK 21 and later has a third bean for its concurrent cycles); else the first.
         */
        static com.sun.management.GarbageCollectorMXBean youngBean() {
            final List<String> young = java.util.Arrays.asList(
                    "Copy", "PS Scavenge", "G1 Young Generation");
            final List<java.lang.management.GarbageCollectorMXBean> beans =
                    ManagementFactory.getGarbageCollectorMXBeans();
            for (java.lang.management.GarbageCollectorMXBean b : beans) {
                if (young.contains(b.getName())) {
                    return (com.sun.management.GarbageCollectorMXBean) b;
                }
            }
            return (com.sun.management.GarbageCollectorMXBean) beans.get(0);
        }

        static String[] heapPoolNames() {
            final List<String> names = new java.util.ArrayList<String>();
            for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
                if (pool.getType() == MemoryType.HEAP) {
                    names.add(pool.getName());
                }
            }
            return names.toArray(new String[0]);
        }

        long read() {
            if (!young) {
                long sum = 0;
                for (MemoryPoolMXBean pool : heapPools) {
                    final MemoryUsage u = pool.getCollectionUsage();
                    sum += u == null ? 0 : u.getUsed();
                }
                return sum;
            }
            final long deadline = System.nanoTime() + 20000000L;
            do {
                final com.sun.management.GcInfo info = youngBean.getLastGcInfo();
                if (info != null && info.getId() != lastId) {
                    lastId = info.getId();
                    return heapAfter(info, heapNames);
                }
            } while (System.nanoTime() < deadline);
            return -1;
        }
    }

    /**
     * A daemon thread, not started, that waits in waitForGCCompletion and, once back, reads a
     * figure itself, stamping its slot when the figure is there: the references for the event.
     */
    private static Thread directThenRead(String name, final AtomicLong armed,
            final AtomicLongArray wakes, final java.util.function.LongSupplier figure) {
        final Thread t = new Thread(new Runnable() {
            @Override
            public void run() {
                while (true) {
                    armed.incrementAndGet();
                    JvmtiGlobalGCDetector.waitForGCCompletion();
                    final long index = PauseClock.collections() - 1;
                    final long heap = figure.getAsLong();
                    final long now = System.nanoTime();
                    if (heap >= 0 && index >= 0 && index < WAKE_SLOTS) {
                        wakes.compareAndSet((int) index, PauseClock.NO_STAMP, now);
                    }
                }
            }
        }, name);
        t.setDaemon(true);
        return t;
    }

    /**
     * The heap after a GcInfo's collection, the cheapest way through its maps right after the
     * collection: a lookup per heap pool, not a walk over its entries.
     */
    static long heapAfter(com.sun.management.GcInfo info, String[] heapNames) {
        final Map<String, MemoryUsage> after = info.getMemoryUsageAfterGc();
        long sum = 0;
        for (String name : heapNames) {
            final MemoryUsage u = after.get(name);
            sum += u == null ? 0 : u.getUsed();
        }
        return sum;
    }

    /**
     * The heap after the newest collection from its GcInfo: that of the bean whose count moved
     * since the last read, once its GcInfo is that collection's. -1 when there is none.
     */
    static final class InfoFigure {
        private final List<com.sun.management.GarbageCollectorMXBean> beans =
                new java.util.ArrayList<com.sun.management.GarbageCollectorMXBean>();
        private final long[] seen;
        private final String[] heapNames;

        InfoFigure() {
            for (java.lang.management.GarbageCollectorMXBean b
                    : ManagementFactory.getGarbageCollectorMXBeans()) {
                beans.add((com.sun.management.GarbageCollectorMXBean) b);
            }
            seen = new long[beans.size()];
            for (int i = 0; i < seen.length; i++) {
                seen[i] = beans.get(i).getCollectionCount();
            }
            heapNames = ExactFigure.heapPoolNames();
        }

        long read() {
            long figure = -1;
            for (int i = 0; i < seen.length; i++) {
                final long count = beans.get(i).getCollectionCount();
                if (count <= seen[i]) {
                    continue;
                }
                seen[i] = count;
                final com.sun.management.GcInfo info = beans.get(i).getLastGcInfo();
                if (info != null && info.getId() == count) {
                    figure = heapAfter(info, heapNames);
                }
            }
            return figure;
        }
    }

    private static void awaitStamp(AtomicLongArray slots, long index, long timeoutMillis) {
        if (index < 0 || index >= WAKE_SLOTS) {
            return;
        }
        final long deadline = System.nanoTime() + timeoutMillis * 1000000L;
        while (slots.get((int) index) == PauseClock.NO_STAMP && System.nanoTime() < deadline) {
            Thread.yield();
        }
    }

    /**
     * Stamps a pause event that carries its figure, collector and duration into the slot of the
     * newest pause, first stamp kept.
     */
    static void stampFull(AtomicLongArray slots, GCCompletion c) {
        final boolean full = c.kind() == GCCompletion.Kind.PAUSE && c.heapUsedAfter() >= 0
                && c.collectorName() != null && c.durationMillis() >= 0;
        final long now = System.nanoTime();
        final long index = PauseClock.collections() - 1;
        if (full && index >= 0 && index < WAKE_SLOTS) {
            slots.compareAndSet((int) index, PauseClock.NO_STAMP, now);
        }
    }

    /** One stamp per collection index, NO_STAMP until written. */
    static AtomicLongArray stampSlots() {
        final AtomicLongArray slots = new AtomicLongArray(WAKE_SLOTS);
        for (int i = 0; i < WAKE_SLOTS; i++) {
            slots.set(i, PauseClock.NO_STAMP);
        }
        return slots;
    }

    static long slot(AtomicLongArray slots, Collection c) {
        return c.index >= 0 && c.index < WAKE_SLOTS ? slots.get((int) c.index) : PauseClock.NO_STAMP;
    }

    static String since(long at, Collection c) {
        if (at == PauseClock.NO_STAMP || !c.valid()) {
            return "NA";
        }
        return Long.toString(at - c.finish);
    }

    private static boolean awaitAbove(AtomicLong value, long floor, long timeoutMillis) {
        final long deadline = System.nanoTime() + timeoutMillis * 1000000L;
        while (value.get() <= floor) {
            if (System.nanoTime() > deadline) {
                return false;
            }
            Thread.yield();
        }
        return true;
    }

    /** The first delivery (explicit ones only, if asked) received while each round was current. */
    static long[] firstInRound(List<Delivery> deliveries, int rounds, boolean explicitOnly) {
        final long[] first = new long[rounds];
        java.util.Arrays.fill(first, PauseClock.NO_STAMP);
        for (Delivery d : deliveries) {
            if ((d.explicit() || !explicitOnly) && d.round >= 0 && d.round < rounds
                    && first[d.round] == PauseClock.NO_STAMP) {
                first[d.round] = d.receivedNanos;
            }
        }
        return first;
    }

    /**
     * JFR delivers a second or so late, rounds later: give each delivery to the round whose
     * System.gc() call its reported start falls in. JFR's time stamps drift against
     * System.nanoTime() by milliseconds over a run (its tick rate is an estimate), so walk the
     * deliveries in order and carry the offset along: each match corrects it by how far the
     * reported start fell outside its call. A delivery further than half the gap from every call
     * is left unmatched.
     */
    static long[] matchByReportedStart(List<Delivery> deliveries, Collection[] collections,
            int gapMillis, PrintWriter out, boolean report) {
        final long[] first = new long[collections.length];
        java.util.Arrays.fill(first, PauseClock.NO_STAMP);
        final List<Delivery> explicit = new java.util.ArrayList<Delivery>();
        for (Delivery d : deliveries) {
            if (d.explicit()) {
                explicit.add(d);
            }
        }
        java.util.Collections.sort(explicit, new java.util.Comparator<Delivery>() {
            @Override
            public int compare(Delivery a, Delivery b) {
                return Long.compare(a.reportedStartNanos, b.reportedStartNanos);
            }
        });
        final long tolerance = gapMillis * 1000000L / 2;
        long offset = 0;
        long worst = 0;
        int unmatched = 0;
        int next = 0;
        for (Delivery d : explicit) {
            final long at = d.reportedStartNanos - offset;
            if (at < collections[0].callStart - tolerance) {
                continue; // a collection from before the measured rounds
            }
            int best = -1;
            long bestDistance = Long.MAX_VALUE;
            long bestResidual = 0;
            for (int r = next; r < collections.length; r++) {
                final Collection c = collections[r];
                final long residual = at < c.callStart ? at - c.callStart
                        : at > c.callReturn ? at - c.callReturn : 0;
                final long distance = Math.abs(residual);
                if (distance < bestDistance) {
                    bestDistance = distance;
                    best = r;
                    bestResidual = residual;
                }
                if (c.callStart > at + tolerance) {
                    break;
                }
            }
            if (best >= 0 && bestDistance <= tolerance) {
                worst = Math.max(worst, bestDistance);
                first[best] = d.receivedNanos;
                offset += bestResidual;
                next = best + 1;
            } else {
                unmatched++;
            }
        }
        if (report) {
            out.println("# jfr_match_worst_distance_ns=" + worst);
            out.println("# jfr_clock_drift_ns=" + offset);
            out.println("# jfr_unmatched=" + unmatched);
        }
        return first;
    }
}
