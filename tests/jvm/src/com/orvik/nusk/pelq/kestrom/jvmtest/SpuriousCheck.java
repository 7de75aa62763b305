package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;

/**
 * No return without a collection behind it, under load: many threads loop on waitForGCCompletion
 * while the main thread collects some hundreds of times. HotSpot's RawMonitorWait does return
 * without a notification now and then under this load; the library must wait again then.
 *
 * <p>What is sound to assert: each waiter reads the VM's collection count (the collector beans')
 * before its call and again after the return. A return that a completion caused has that
 * collection's pause between the two reads: the call began before the handler ran, and the
 * handler runs inside the pause that also counts the collection; the management interface answers
 * only outside a pause. So the count must have grown. Run with -XX:+UseSerialGC, whose every
 * pause is counted by a collector bean (concurrent collectors have pauses that their beans do not
 * count). The check cannot see a spurious return that happens to fall across a real collection;
 * with hundreds of collections and a thousand threads the others are what it catches.
 */
public final class SpuriousCheck {

    public static void main(String[] args) throws Exception {
        final int threads = Integer.parseInt(args[0]);
        final int collections = Integer.parseInt(args[1]);
        TestSupport.startDeadline("SpuriousCheck", 150);
        TestSupport.initOrFail();

        final AtomicLong returns = new AtomicLong();
        final AtomicLong unbacked = new AtomicLong();
        final AtomicLong wrongFigure = new AtomicLong();
        final long[] firstUnbacked = {0, 0};
        final Object reportLock = new Object();
        final boolean noFigure = TestSupport.vmMeasuresNoFigure();
        final boolean[] stop = {false};
        final Object stopLock = new Object();

        List<Thread> waiters = new ArrayList<>();
        for (int i = 0; i < threads; i++) {
            waiters.add(TestSupport.startThread("waiter-" + i, () -> {
                while (true) {
                    long before = TestSupport.collectionCount();
                    long figure = JvmtiGlobalGCDetector.waitForGCCompletion();
                    long after = TestSupport.collectionCount();
                    returns.incrementAndGet();
                    if (after == before) {
                        if (unbacked.getAndIncrement() == 0) {
                            synchronized (reportLock) {
                                firstUnbacked[0] = before;
                                firstUnbacked[1] = returns.get();
                            }
                        }
                    }
                    if (noFigure && figure != -1) {
                        wrongFigure.incrementAndGet();
                    }
                    synchronized (stopLock) {
                        if (stop[0]) {
                            return;
                        }
                    }
                }
            }));
        }
        TestSupport.awaitAllInNativeWait(waiters, 60);

        long start = System.nanoTime();
        long countBefore = TestSupport.collectionCount();
        for (int i = 0; i < collections; i++) {
            System.gc();
        }
        long counted = TestSupport.collectionCount() - countBefore;
        long returnsDuringRun = returns.get();

        // Let every waiter return once more and end.
        synchronized (stopLock) {
            stop[0] = true;
        }
        long endDeadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
        int extra = 0;
        for (Thread waiter : waiters) {
            while (waiter.isAlive()) {
                System.gc();
                extra++;
                waiter.join(200);
                check(System.nanoTime() - endDeadline < 0, "waiters did not end after the run");
            }
        }
        long millis = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);

        TestSupport.print("spurious check: " + threads + " waiters, " + collections
                + " System.gc() calls (" + counted + " collections counted by the VM), "
                + returnsDuringRun + " returns during the run ("
                + String.format(java.util.Locale.ROOT, "%.1f", returnsDuringRun / (double) threads)
                + " per waiter), " + extra + " more collection(s) to end, " + millis + " ms");
        TestSupport.print("returns without a collection: " + unbacked.get());
        check(unbacked.get() == 0, unbacked.get() + " of " + returns.get() + " returns had no"
                + " collection behind them (first at collection count " + firstUnbacked[0] + ")");
        check(wrongFigure.get() == 0, wrongFigure.get() + " returns gave a figure other than -1");
        TestSupport.pass("SpuriousCheck");
    }
}
