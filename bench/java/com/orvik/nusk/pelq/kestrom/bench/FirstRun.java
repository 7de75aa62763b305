package com.orvik.nusk.pelq.kestrom.bench;

import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;

import java.io.PrintWriter;
import java.util.Map;
import java.util.concurrent.atomic.AtomicLongArray;

/**
 * The first event of a fresh VM: Kestrom set up, a thread in awaitCompletion and a completion
 * listener, then one collection (System.gc(), or with --young the VM's own young collection from
 * allocation), the first this VM has had. One row: how long after that pause the full event
 * reached the waiter and the listener. One VM per measurement: what is measured happens once.
 */
final class FirstRun {

    private FirstRun() {
    }

    static void run(Map<String, String> args, PrintWriter out) throws Exception {
        final boolean young = args.containsKey("young");
        Bench.requireBracketed();
        Bench.requireKestrom();
        Bench.buildLiveData(Bench.intArg(args, "live", 100000));
        final AtomicLongArray waited = LatencyRun.stampSlots();
        final AtomicLongArray listened = LatencyRun.stampSlots();
        final GCCompletionBroadcaster broadcaster = GCCompletionBroadcaster.get();
        broadcaster.addCompletionListener(c -> LatencyRun.stampFull(listened, c));
        final Thread waiter = new Thread(new Runnable() {
            @Override
            public void run() {
                try {
                    while (true) {
                        LatencyRun.stampFull(waited, broadcaster.awaitCompletion());
                    }
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, "completion-waiter");
        waiter.setDaemon(true);
        waiter.start();
        // The waiter parked in awaitCompletion, as a program's would be by its first collection.
        final long deadline = System.nanoTime() + 10000000000L;
        while (waiter.getState() != Thread.State.WAITING && System.nanoTime() < deadline) {
            Bench.sleepMillis(1);
        }
        Bench.sleepMillis(20);
        final long before = PauseClock.collections();
        out.println("# collections=" + (young ? "young" : "full"));
        out.println("# collections_before=" + before);
        final Collection c = young ? Collection.allocateUntilPause(before)
                : Collection.collect(before);
        final long end = System.nanoTime() + 5000000000L;
        while ((LatencyRun.slot(waited, c) == PauseClock.NO_STAMP
                || LatencyRun.slot(listened, c) == PauseClock.NO_STAMP) && System.nanoTime() < end) {
            Bench.sleepMillis(1);
        }
        out.println("round\twarmup\tvalid\tpauses\tpause_ns\tevent_wait_ns\tevent_listener_ns");
        out.println("0\t0\t" + (c.valid() ? 1 : 0) + "\t" + c.pauses + "\t" + c.pauseNanos + "\t"
                + LatencyRun.since(LatencyRun.slot(waited, c), c) + "\t"
                + LatencyRun.since(LatencyRun.slot(listened, c), c));
    }
}
