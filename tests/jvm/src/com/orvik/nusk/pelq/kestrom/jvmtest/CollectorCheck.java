package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicLong;

/**
 * One collector on one JDK: a waiter wakes on System.gc(), and what a System.gc() amounts to in
 * completions (concurrent collectors report each of their pauses). Prints one line of the support
 * matrix:
 *
 * <pre>MATRIX-ROW|jdk|collector|notified|figure measured|completions per System.gc()|beans</pre>
 *
 * <p>Completions are counted by threads that loop on waitForGCCompletion; before and after each
 * System.gc() the program waits until each of them is back inside a new call, so the count is
 * that of the returns the call caused. It is what a looping waiter sees, a lower bound of the
 * completions notified: all waiters wake on one notification, and a pause that follows the one
 * before it before any of them is back in the wait is seen by none (generational ZGC's pauses
 * come that close now and then). The collector beans' counts per System.gc() are printed beside
 * it. Arguments: the JDK's short name, the collector's name, and "never-collects" for a
 * collector whose System.gc() collects nothing (Epsilon).
 *
 * <p>Its ctest cases (tests/jvm/CMakeLists.txt), each once per JDK (.jdk17, ...):
 * <ul>
 *   <li>jvm.collector.&lt;collector&gt;, one per collector</li>
 * </ul>
 */
public final class CollectorCheck {

    private static final int MEASURED_CALLS = 8;
    private static final int COUNTERS = 2;

    /** A thread that loops on the native wait and counts its calls and returns. */
    private static final class Counter {
        final AtomicLong started = new AtomicLong();
        final AtomicLong returned = new AtomicLong();
        final AtomicLong figure = new AtomicLong(Long.MIN_VALUE);
        Thread thread;

        void start(String name) {
            thread = TestSupport.startThread(name, () -> {
                while (true) {
                    started.incrementAndGet();
                    long value = JvmtiGlobalGCDetector.waitForGCCompletion();
                    figure.set(value);
                    returned.incrementAndGet();
                }
            });
        }

        /** Inside a call that has not returned yet. */
        boolean waiting() {
            return started.get() == returned.get() + 1 && TestSupport.inNativeWait(thread);
        }
    }

    public static void main(String[] args) throws Exception {
        String jdk = args[0];
        String collector = args[1];
        boolean neverCollects = args.length > 2 && args[2].equals("never-collects");
        TestSupport.startDeadline("CollectorCheck " + collector, 90);
        TestSupport.initOrFail();
        TestSupport.print("collector beans: " + TestSupport.collectorNames());

        if (neverCollects) {
            checkNeverCollects(jdk, collector);
            return;
        }

        // Notified: one waiter, woken by System.gc().
        final AtomicLong figure = new AtomicLong(Long.MIN_VALUE);
        final CountDownLatch done = new CountDownLatch(1);
        Thread waiter = TestSupport.startThread("waiter", () -> {
            figure.set(JvmtiGlobalGCDetector.waitForGCCompletion());
            done.countDown();
        });
        TestSupport.awaitAllInNativeWait(Collections.singletonList(waiter), 30);
        int calls = TestSupport.collectUntil(done, 5000, 60);
        TestSupport.print("waiter woken after " + calls + " System.gc() call(s), figure "
                + figure.get());

        // Completions per System.gc().
        List<Counter> counters = new ArrayList<>();
        for (int i = 0; i < COUNTERS; i++) {
            Counter counter = new Counter();
            counter.start("counter-" + i);
            counters.add(counter);
        }
        long[] perCall = new long[MEASURED_CALLS];
        long[] beanTotals = new long[TestSupport.collectorNames().size()];
        for (int call = 0; call < MEASURED_CALLS; call++) {
            settle(counters);
            long before = maxReturned(counters);
            long[] beansBefore = TestSupport.collectionCountsArray();
            System.gc();
            settle(counters);
            perCall[call] = maxReturned(counters) - before;
            long[] beansAfter = TestSupport.collectionCountsArray();
            for (int b = 0; b < beanTotals.length; b++) {
                beanTotals[b] += beansAfter[b] - beansBefore[b];
            }
        }
        TestSupport.print("completions per System.gc(), call by call: " + Arrays.toString(perCall));

        long measured = Long.MIN_VALUE;
        List<Long> figures = new ArrayList<>();
        figures.add(figure.get());
        for (Counter counter : counters) {
            figures.add(counter.figure.get());
        }
        for (long value : figures) {
            if (value != -1) {
                measured = value;
            }
        }
        if (TestSupport.vmMeasuresNoFigure()) {
            check(measured == Long.MIN_VALUE, "a wait returned " + measured + " on HotSpot");
        }
        for (long completions : perCall) {
            check(completions >= 1,
                    "a System.gc() call woke no waiter: " + Arrays.toString(perCall));
        }

        List<String> beans = new ArrayList<>();
        List<String> names = TestSupport.collectorNames();
        for (int b = 0; b < beanTotals.length; b++) {
            beans.add(names.get(b) + " " + per(beanTotals[b]));
        }
        TestSupport.print("MATRIX-ROW|" + jdk + "|" + collector + "|yes|"
                + (measured == Long.MIN_VALUE ? "no (-1)" : "yes (" + measured + ")") + "|"
                + summary(perCall) + "|" + String.join(", ", beans));
        TestSupport.pass("CollectorCheck " + collector);
    }

    /** Epsilon: System.gc() collects nothing, so a waiter stays in the call. */
    private static void checkNeverCollects(String jdk, String collector) {
        Thread waiter = TestSupport.startThread("waiter", () -> {
            JvmtiGlobalGCDetector.waitForGCCompletion();
            TestSupport.fail("a wait returned although " + collector + " never collects");
        });
        TestSupport.awaitAllInNativeWait(Collections.singletonList(waiter), 30);
        long before = TestSupport.collectionCount();
        for (int i = 0; i < MEASURED_CALLS; i++) {
            System.gc();
        }
        check(TestSupport.collectionCount() == before, "System.gc() collected: "
                + TestSupport.collectionCounts());
        check(TestSupport.inNativeWait(waiter), "the waiter left the call with no collection");
        TestSupport.print("MATRIX-ROW|" + jdk + "|" + collector + "|no: never collects|-|0"
                + "|no collector beans count anything");
        TestSupport.pass("CollectorCheck " + collector);
    }

    /**
     * Waits until every counter is inside a call that has not returned, seen on two polls in a row
     * with no return between them.
     */
    private static void settle(List<Counter> counters) {
        final long[] last = {-1};
        TestSupport.awaitCondition("the counting waiters back inside a call", 60, () -> {
            for (Counter counter : counters) {
                if (!counter.waiting()) {
                    last[0] = -1;
                    return false;
                }
            }
            long now = sumReturned(counters);
            boolean steady = now == last[0];
            last[0] = now;
            if (!steady) {
                TestSupport.pause(20);
            }
            return steady;
        });
    }

    private static long maxReturned(List<Counter> counters) {
        long max = 0;
        for (Counter counter : counters) {
            max = Math.max(max, counter.returned.get());
        }
        return max;
    }

    private static long sumReturned(List<Counter> counters) {
        long sum = 0;
        for (Counter counter : counters) {
            sum += counter.returned.get();
        }
        return sum;
    }

    private static String per(long total) {
        if (total % MEASURED_CALLS == 0) {
            return String.valueOf(total / MEASURED_CALLS);
        }
        return String.format(Locale.ROOT, "%.2f", total / (double) MEASURED_CALLS);
    }

    private static String summary(long[] perCall) {
        long min = Long.MAX_VALUE;
        long max = Long.MIN_VALUE;
        long sum = 0;
        for (long value : perCall) {
            min = Math.min(min, value);
            max = Math.max(max, value);
            sum += value;
        }
        if (min == max) {
            return String.valueOf(min);
        }
        return min + "-" + max + " (mean "
                + String.format(Locale.ROOT, "%.2f", sum / (double) perCall.length)
                + ")";
    }
}
