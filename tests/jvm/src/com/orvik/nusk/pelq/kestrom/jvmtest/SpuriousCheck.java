package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

import java.lang.management.ManagementFactory;
import java.lang.management.ThreadInfo;
import java.lang.management.ThreadMXBean;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicLongArray;

/**
 * No return without a collection behind it, under load: many threads loop on waitForGCCompletion
 * while the main thread collects some hundreds of times, each time once every waiter is back
 * inside a call. HotSpot's RawMonitorWait does return without a notification now and then under
 * this load (a library that takes such a return for a completion fails both checks below, about
 * once per 15 to 30 collections); the library must wait again then.
 *
 * <p>What is sound to assert rests on the VM's collection count (the collector beans'), which the
 * management interface answers only outside a pause, and on the handler running inside the pause
 * that also counts the collection. Run with -XX:+UseSerialGC, whose every pause is counted by a
 * collector bean (concurrent collectors have pauses that their beans do not count).
 * <ul>
 *   <li>Each waiter reads the count before its call and after the return: a return that a
 *       completion caused has that collection's pause between the two reads, so the count grew.
 *       With collections only while all waiters wait, a spurious return falls in the quiet time
 *       between them and shows up here.</li>
 *   <li>Successive returns of one waiter consume distinct completions, each in a pause that
 *       counts at least one collection: by its k-th return a waiter has seen the count grow by at
 *       least k since it began.</li>
 * </ul>
 *
 * <p>Its ctest cases (tests/jvm/CMakeLists.txt), each once per JDK (.jdk17, ...):
 * <ul>
 *   <li>{@code 1000 300}, on Serial: jvm.spurious_returns</li>
 * </ul>
 */
public final class SpuriousCheck {

    public static void main(String[] args) throws Exception {
        final int threads = Integer.parseInt(args[0]);
        final int collections = Integer.parseInt(args[1]);
        TestSupport.startDeadline("SpuriousCheck", 150);
        TestSupport.initOrFail();

        final AtomicLongArray started = new AtomicLongArray(threads);
        final AtomicLongArray returned = new AtomicLongArray(threads);
        final AtomicLong unbacked = new AtomicLong();
        final AtomicLong overdrawn = new AtomicLong();
        final AtomicLong wrongFigure = new AtomicLong();
        final boolean noFigure = TestSupport.vmMeasuresNoFigure();
        final AtomicBoolean stop = new AtomicBoolean();

        List<Thread> waiters = new ArrayList<>();
        for (int i = 0; i < threads; i++) {
            final int index = i;
            waiters.add(TestSupport.startThread("waiter-" + i, () -> {
                final long first = TestSupport.collectionCount();
                long returns = 0;
                while (true) {
                    long before = TestSupport.collectionCount();
                    started.incrementAndGet(index);
                    long figure = JvmtiGlobalGCDetector.waitForGCCompletion();
                    long after = TestSupport.collectionCount();
                    returns++;
                    returned.incrementAndGet(index);
                    // This return's collection lies between the two reads.
                    if (after == before) {
                        unbacked.incrementAndGet();
                    }
                    // Successive returns consume distinct collections, each counted at least once.
                    if (after - first < returns) {
                        overdrawn.incrementAndGet();
                    }
                    if (noFigure && figure != -1) {
                        wrongFigure.incrementAndGet();
                    }
                    if (stop.get()) {
                        return;
                    }
                }
            }));
        }
        long[] ids = new long[threads];
        for (int i = 0; i < threads; i++) {
            ids[i] = waiters.get(i).getId();
        }

        // Each System.gc() only once every waiter is back inside a call that has not returned, so
        // that a return in the quiet time between collections stands out, and a waiter misses few
        // completions.
        long start = System.nanoTime();
        long countBefore = TestSupport.collectionCount();
        for (int i = 0; i < collections; i++) {
            TestSupport.awaitCondition("all waiters back inside a call", 60, () -> {
                for (int t = 0; t < threads; t++) {
                    if (started.get(t) != returned.get(t) + 1) {
                        return false;
                    }
                }
                for (ThreadInfo info : THREADS.getThreadInfo(ids, 1)) {
                    if (!TestSupport.inNativeWait(info)) {
                        return false;
                    }
                }
                return true;
            });
            System.gc();
        }
        long counted = TestSupport.collectionCount() - countBefore;
        long returnsDuringRun = 0;
        for (int t = 0; t < threads; t++) {
            returnsDuringRun += returned.get(t);
        }

        // Let every waiter return once more and end.
        stop.set(true);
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
                + String.format(Locale.ROOT, "%.1f", returnsDuringRun / (double) threads)
                + " per waiter), " + extra + " more collection(s) to end, " + millis + " ms");
        TestSupport.print("returns without a collection: " + unbacked.get()
                + "; returns beyond the collections since the waiter began: " + overdrawn.get());
        check(unbacked.get() == 0, unbacked.get() + " returns had no collection behind them");
        check(overdrawn.get() == 0, overdrawn.get() + " returns were more than the collections"
                + " since their waiter began");
        check(wrongFigure.get() == 0, wrongFigure.get() + " returns gave a figure other than -1");
        TestSupport.pass("SpuriousCheck");
    }

    private static final ThreadMXBean THREADS = ManagementFactory.getThreadMXBean();
}
