package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicLongArray;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.LongConsumer;

/**
 * GCCompletionBroadcaster on a real VM.
 *
 * <ul>
 *   <li>{@code fanout <n>}: n threads in awaitNext() are all woken by one collection, each once,
 *       with the figure;</li>
 *   <li>{@code timeout}: awaitNext with a time-out throws TimeoutException when nothing is
 *       collected, and returns when something is;</li>
 *   <li>{@code interrupt}: an interrupt, during the wait or before it, throws
 *       InterruptedException, with and without a time-out;</li>
 *   <li>{@code generations}: threads looping on awaitNext never get one completion twice, and a
 *       listener is called exactly once per completion until it is removed.</li>
 * </ul>
 *
 * <p>Its ctest cases (tests/jvm/CMakeLists.txt), each once per JDK (.jdk17, ...):
 * <ul>
 *   <li>{@code fanout 1000}: jvm.broadcaster.fanout; {@code fanout 100}:
 *       jvm.broadcaster.fanout_jni_road and ..._jar_road</li>
 *   <li>{@code timeout}: jvm.broadcaster.timeout</li>
 *   <li>{@code interrupt}: jvm.broadcaster.interrupt</li>
 *   <li>{@code generations 50 40}: jvm.broadcaster.generations</li>
 * </ul>
 */
public final class BroadcasterCheck {

    public static void main(String[] args) throws Exception {
        String mode = args.length > 0 ? args[0] : "";
        TestSupport.startDeadline("BroadcasterCheck " + mode, 90);
        GCCompletionBroadcaster broadcaster = GCCompletionBroadcaster.get();
        check(GCCompletionBroadcaster.get() == broadcaster, "get() returned a second broadcaster");
        switch (mode) {
            case "fanout":
                checkFanout(broadcaster, Integer.parseInt(args[1]));
                break;
            case "timeout":
                checkTimeout(broadcaster);
                break;
            case "interrupt":
                checkInterrupt(broadcaster);
                break;
            case "generations":
                checkGenerations(broadcaster, Integer.parseInt(args[1]), Integer.parseInt(args[2]));
                break;
            default:
                TestSupport.fail("unknown mode '" + mode + "'");
        }
        TestSupport.pass("BroadcasterCheck " + mode);
    }

    /**
     * Waits until each thread is parked (inside awaitNext) or has ended, and the broadcaster's
     * two threads (started by the first waiter) wait in the library.
     */
    private static void awaitParked(List<Thread> threads, long seconds) {
        TestSupport.awaitCondition("waiters parked in awaitNext", seconds, () -> {
            for (Thread thread : threads) {
                Thread.State state = thread.getState();
                if (state != Thread.State.WAITING && state != Thread.State.TIMED_WAITING
                        && state != Thread.State.TERMINATED) {
                    return false;
                }
            }
            return true;
        });
        TestSupport.awaitCondition("the broadcaster's threads inside waitForGCCompletion", seconds,
                () -> {
                    int inWait = 0;
                    for (Thread thread : Thread.getAllStackTraces().keySet()) {
                        if (thread.isDaemon() && thread.getName().startsWith("kestrom-gc-")
                                && TestSupport.inNativeWait(thread)) {
                            inWait++;
                        }
                    }
                    return inWait == 2;
                });
    }

    private static void checkFanout(GCCompletionBroadcaster broadcaster, int count) {
        final AtomicLongArray figures = new AtomicLongArray(count);
        final AtomicInteger failures = new AtomicInteger();
        final CountDownLatch done = new CountDownLatch(count);
        final long collectionsBefore = TestSupport.collectionCount();
        List<Thread> waiters = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            final int index = i;
            figures.set(index, Long.MIN_VALUE);
            waiters.add(TestSupport.startThread("awaiter-" + i, () -> {
                try {
                    figures.set(index, broadcaster.awaitNext());
                } catch (Throwable e) {
                    failures.incrementAndGet();
                    e.printStackTrace();
                }
                done.countDown();
            }));
        }
        awaitParked(waiters, 60);
        long generation = broadcaster.completions();
        check(failures.get() == 0, failures.get() + " awaiters threw");
        // The VM may collect on its own meanwhile (a young collection); only without one is an
        // early return a fault.
        check(done.getCount() == count || TestSupport.collectionCount() != collectionsBefore,
                (count - done.getCount()) + " awaiters returned before any collection");
        int calls = TestSupport.collectUntil(done, 5000, 60);
        check(failures.get() == 0, failures.get() + " awaiters threw");
        for (int i = 0; i < count; i++) {
            long figure = figures.get(i);
            check(figure != Long.MIN_VALUE, "awaiter " + i + " has no figure");
            // HotSpot's collector beans tell the heap after a System.gc() of the default collector.
            if (TestSupport.vmMeasuresNoFigure()) {
                check(figure > 0, "awaiter " + i + " got " + figure + ", expected a bean's figure");
            }
        }
        long advanced = broadcaster.completions() - generation;
        check(advanced >= 1, "completions() did not advance");
        TestSupport.print("broadcaster fan-out: " + count + " of " + count
                + " awaiters woken after " + calls + " System.gc() call(s), completions() +"
                + advanced + ", figure " + figures.get(0));
    }

    private static void checkTimeout(GCCompletionBroadcaster broadcaster) throws Exception {
        // A collection of the VM's own during the time-out proves nothing: try again.
        for (int attempt = 1; ; attempt++) {
            long collectionsBefore = TestSupport.collectionCount();
            long start = System.nanoTime();
            try {
                long figure = broadcaster.awaitNext(300, TimeUnit.MILLISECONDS);
                check(TestSupport.collectionCount() != collectionsBefore,
                        "awaitNext(300 ms) returned " + figure + " with no collection");
                check(attempt < 5, "the VM collected on its own during every time-out check");
            } catch (TimeoutException expected) {
                long waited = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
                check(waited >= 300, "TimeoutException after " + waited + " ms, before 300 ms");
                TestSupport.print("awaitNext(300 ms) with no collection: TimeoutException after "
                        + waited + " ms");
                break;
            }
        }
        // Zero and negative time-outs: no wait at all.
        for (long timeout : new long[] {0, -5}) {
            try {
                broadcaster.awaitNext(timeout, TimeUnit.MILLISECONDS);
                TestSupport.fail("awaitNext(" + timeout + " ms) returned with no collection");
            } catch (TimeoutException expected) {
                // As documented.
            }
        }
        TestSupport.print("awaitNext(0) and awaitNext(-5 ms): TimeoutException at once");

        // With a collection: the timed wait returns the figure.
        final AtomicReference<Object> result = new AtomicReference<>();
        final CountDownLatch done = new CountDownLatch(1);
        Thread waiter = TestSupport.startThread("timed-awaiter", () -> {
            try {
                result.set(broadcaster.awaitNext(60, TimeUnit.SECONDS));
            } catch (Throwable e) {
                result.set(e);
            }
            done.countDown();
        });
        awaitParked(Collections.singletonList(waiter), 30);
        int calls = TestSupport.collectUntil(done, 5000, 60);
        check(result.get() instanceof Long, "awaitNext(60 s) ended with " + result.get());
        TestSupport.print("awaitNext(60 s) with a collection: returned " + result.get() + " after "
                + calls + " System.gc() call(s)");
    }

    private static void checkInterrupt(GCCompletionBroadcaster broadcaster) throws Exception {
        for (final boolean timed : new boolean[] {false, true}) {
            String call = timed ? "awaitNext(60 s)" : "awaitNext()";
            final AtomicReference<Object> result = new AtomicReference<>();
            // A collection of the VM's own during the check proves nothing: try again.
            for (int attempt = 1; ; attempt++) {
                Thread waiter = TestSupport.startThread("interrupted-awaiter", () -> {
                    result.set(awaitOnce(broadcaster, timed));
                });
                awaitParked(Collections.singletonList(waiter), 30);
                long collectionsBefore = TestSupport.collectionCount();
                waiter.interrupt();
                TestSupport.join(Collections.singletonList(waiter), 30);
                if (TestSupport.collectionCount() == collectionsBefore) {
                    break;
                }
                check(attempt < 5, "the VM collected on its own during every interrupt check");
            }
            check(result.get() instanceof InterruptedException,
                    "interrupted " + call + " ended with " + result.get());

            Thread early = TestSupport.startThread("pre-interrupted-awaiter", () -> {
                Thread.currentThread().interrupt();
                result.set(awaitOnce(broadcaster, timed));
            });
            TestSupport.join(Collections.singletonList(early), 30);
            check(result.get() instanceof InterruptedException,
                    call + " entered with the interrupt status set ended with " + result.get());
            TestSupport.print(call + ": InterruptedException on an interrupt during and before"
                    + " the wait");
        }
        // The broadcaster still works afterwards.
        final CountDownLatch done = new CountDownLatch(1);
        Thread waiter = TestSupport.startThread("later-awaiter", () -> {
            if (awaitOnce(broadcaster, false) instanceof Long) {
                done.countDown();
            }
        });
        awaitParked(Collections.singletonList(waiter), 30);
        TestSupport.collectUntil(done, 5000, 60);
        TestSupport.print("awaitNext() after the interrupts: woken by a collection");
    }

    /** Collects until the counter has reached {@code target}, again when a collection is missed. */
    private static void collectUntilSeen(AtomicLong counter, long target) {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
        while (counter.get() < target) {
            long before = counter.get();
            System.gc();
            long grace = System.nanoTime() + TimeUnit.SECONDS.toNanos(2);
            while (counter.get() == before && System.nanoTime() - grace < 0) {
                TestSupport.pause(2);
            }
            check(System.nanoTime() - end < 0, "the listener saw " + counter.get()
                    + " completions, expected " + target);
        }
    }

    private static Object awaitOnce(GCCompletionBroadcaster broadcaster, boolean timed) {
        try {
            return timed ? broadcaster.awaitNext(60, TimeUnit.SECONDS) : broadcaster.awaitNext();
        } catch (Throwable e) {
            return e;
        }
    }

    private static void checkGenerations(GCCompletionBroadcaster broadcaster, int count,
            final int rounds) throws Exception {
        final AtomicLong listenerCalls = new AtomicLong();
        LongConsumer listener = figure -> listenerCalls.incrementAndGet();
        long generationAtAdd = broadcaster.completions();
        broadcaster.addListener(listener);

        final AtomicInteger repeats = new AtomicInteger();
        final AtomicInteger failures = new AtomicInteger();
        final CountDownLatch done = new CountDownLatch(count);
        List<Thread> waiters = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            waiters.add(TestSupport.startThread("looping-awaiter-" + i, () -> {
                try {
                    for (int round = 0; round < rounds; round++) {
                        long before = broadcaster.completions();
                        broadcaster.awaitNext();
                        // A completion delivered twice would return with no new generation.
                        if (broadcaster.completions() <= before) {
                            repeats.incrementAndGet();
                        }
                    }
                } catch (Throwable e) {
                    failures.incrementAndGet();
                }
                done.countDown();
            }));
        }
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
        int calls = 0;
        while (done.getCount() > 0) {
            awaitParked(waiters, 30);
            if (done.getCount() == 0) {
                break;
            }
            System.gc();
            calls++;
            check(System.nanoTime() - end < 0, "looping awaiters not done after " + calls
                    + " System.gc() calls");
        }
        check(failures.get() == 0, failures.get() + " looping awaiters threw");
        check(repeats.get() == 0, repeats.get() + " awaitNext() calls returned a completion that"
                + " the same thread had already had");

        // The listener is called after the waiters are signalled: wait for it to catch up.
        TestSupport.awaitCondition("the listener to see every completion", 30,
                () -> listenerCalls.get() >= broadcaster.completions() - generationAtAdd);
        long generations = broadcaster.completions() - generationAtAdd;
        check(listenerCalls.get() == generations, "listener called " + listenerCalls.get()
                + " times for " + generations + " completions");
        TestSupport.print("generations: " + count + " threads x " + rounds + " awaitNext() calls,"
                + " no repeats; " + calls + " System.gc() calls, " + generations
                + " completions, listener called once for each");

        // After removal: once a listener added after the removal has been called, every
        // delivery that could still include the removed one has ended (the daemon delivers in
        // order); from then on, two more completions and no call.
        broadcaster.removeListener(listener);
        final AtomicLong seen = new AtomicLong();
        LongConsumer probe = figure -> seen.incrementAndGet();
        broadcaster.addListener(probe);
        collectUntilSeen(seen, 1);
        long callsAtRemove = listenerCalls.get();
        collectUntilSeen(seen, 3);
        check(listenerCalls.get() == callsAtRemove,
                "a removed listener was called " + (listenerCalls.get() - callsAtRemove)
                        + " more times");
        broadcaster.removeListener(probe);
        TestSupport.print("removed listener: not called for the next completions");
    }
}
