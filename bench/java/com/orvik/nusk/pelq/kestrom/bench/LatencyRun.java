package com.orvik.nusk.pelq.kestrom.bench;

import com.orvik.nusk.pelq.kestrom.GCCompletion;
import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;
import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

import java.io.PrintWriter;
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

    static void run(Map<String, String> args, PrintWriter out) throws Exception {
        final int rounds = Bench.intArg(args, "rounds", 300);
        final int warmup = Bench.intArg(args, "warmup", 10);
        final int gapMillis = Bench.intArg(args, "gap-ms", 20);
        Bench.requireBracketed();
        Bench.requireKestrom();
        Bench.buildLiveData(Bench.intArg(args, "live", 100000));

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
        PauseClock.startNativeWaiter();

        // The event with its full content: each side reads the figure, the collector and the
        // duration before it stamps; an event without them is not counted as delivered.
        final AtomicLongArray eventWaits = stampSlots();
        final AtomicLongArray eventListened = stampSlots();
        final GCCompletionBroadcaster broadcaster = GCCompletionBroadcaster.get();
        broadcaster.addCompletionListener(c -> stampFull(eventListened, c));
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
        mxbean.start();
        final DeliveryProbe jfr = Bench.jfrProbe();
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
            out.println("# jfr=not available before JDK 14");
        }

        waiter.start();
        spinner.start();
        eventWaiter.start();
        awaitAbove(armed, 0, 10000);
        Bench.sleepMillis(gapMillis);

        final int total = warmup + rounds;
        final Collection[] collections = new Collection[total];
        int mxbeanTimeouts = 0;
        int waiterTimeouts = 0;
        for (int r = 0; r < total; r++) {
            final long armedBefore = armed.get();
            final long opened = PauseClock.collections();
            mxbean.setRound(r);
            if (jfr != null) {
                jfr.setRound(r);
            }
            collections[r] = Collection.collect(opened);
            if (!awaitAbove(armed, armedBefore, 2000)) {
                waiterTimeouts++;
            }
            if (!mxbean.awaitRound(r, 2000)) {
                mxbeanTimeouts++;
            }
            Bench.sleepMillis(gapMillis);
        }
        out.println("# waiter_timeouts=" + waiterTimeouts);
        out.println("# mxbean_timeouts=" + mxbeanTimeouts);

        long[] jfrReceived = new long[total];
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
        final long[] mxReceived = firstInRound(mxbean.snapshot(), total);
        mxbean.close();

        out.println("round\twarmup\tvalid\tpauses\tpause_ns\thandler_ns\tkestrom_ns\tmxbean_ns"
                + "\tjfr_ns\tgcreturn_ns\tspin_ns\tnative_ns\tevent_wait_ns\tevent_listener_ns");
        for (int r = 0; r < total; r++) {
            final Collection c = collections[r];
            out.println(r + "\t" + (r < warmup ? 1 : 0) + "\t" + (c.valid() ? 1 : 0) + "\t"
                    + c.pauses + "\t" + c.pauseNanos + "\t" + c.handlerNanos + "\t"
                    + since(slot(wakes, c), c) + "\t" + since(mxReceived[r], c) + "\t"
                    + since(jfrReceived[r], c) + "\t" + since(c.callReturn, c) + "\t"
                    + since(slot(spins, c), c) + "\t"
                    + since(PauseClock.nativeWakeNanos(c.index), c) + "\t"
                    + since(slot(eventWaits, c), c) + "\t" + since(slot(eventListened, c), c));
        }
    }

    /**
     * Stamps a pause event that carries its figure, collector and duration into the slot of the
     * newest pause, first stamp kept.
     */
    private static void stampFull(AtomicLongArray slots, GCCompletion c) {
        final boolean full = c.kind() == GCCompletion.Kind.PAUSE && c.heapUsedAfter() >= 0
                && c.collectorName() != null && c.durationMillis() >= 0;
        final long now = System.nanoTime();
        final long index = PauseClock.collections() - 1;
        if (full && index >= 0 && index < WAKE_SLOTS) {
            slots.compareAndSet((int) index, PauseClock.NO_STAMP, now);
        }
    }

    /** One stamp per collection index, NO_STAMP until written. */
    private static AtomicLongArray stampSlots() {
        final AtomicLongArray slots = new AtomicLongArray(WAKE_SLOTS);
        for (int i = 0; i < WAKE_SLOTS; i++) {
            slots.set(i, PauseClock.NO_STAMP);
        }
        return slots;
    }

    private static long slot(AtomicLongArray slots, Collection c) {
        return c.index >= 0 && c.index < WAKE_SLOTS ? slots.get((int) c.index) : PauseClock.NO_STAMP;
    }

    private static String since(long at, Collection c) {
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

    /** The first explicit delivery received while each round was current. */
    static long[] firstInRound(List<Delivery> deliveries, int rounds) {
        final long[] first = new long[rounds];
        java.util.Arrays.fill(first, PauseClock.NO_STAMP);
        for (Delivery d : deliveries) {
            if (d.explicit() && d.round >= 0 && d.round < rounds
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
