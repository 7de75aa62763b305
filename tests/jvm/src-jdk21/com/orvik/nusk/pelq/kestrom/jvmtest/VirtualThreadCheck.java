package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicReference;

/**
 * Virtual threads waiting through GCCompletionBroadcaster (compiled for Java 21, apart from the
 * Java 8 test programs):
 * <ul>
 *   <li>{@code <n>} virtual threads in awaitNext() are all woken by collections, each once with a
 *       figure; while they wait, another virtual thread still runs (their carriers are free);</li>
 *   <li>an interrupt of a virtual thread in awaitNext(), untimed and timed, throws
 *       InterruptedException;</li>
 *   <li>awaitNext with a time-out throws TimeoutException on a virtual thread when nothing is
 *       collected.</li>
 * </ul>
 *
 * <p>Arguments: {@code <n>}.
 */
public final class VirtualThreadCheck {

    public static void main(String[] args) throws Exception {
        check(args.length == 1, "usage: VirtualThreadCheck <virtual threads>");
        int count = Integer.parseInt(args[0]);
        TestSupport.startDeadline("VirtualThreadCheck", 100);
        GCCompletionBroadcaster broadcaster = GCCompletionBroadcaster.get();
        checkManyWoken(broadcaster, count);
        checkInterrupts(broadcaster);
        checkTimeout(broadcaster);
        TestSupport.pass("VirtualThreadCheck");
    }

    private static void checkManyWoken(GCCompletionBroadcaster broadcaster, int count)
            throws Exception {
        final AtomicInteger woken = new AtomicInteger();
        final AtomicInteger failures = new AtomicInteger();
        final CountDownLatch done = new CountDownLatch(count);
        List<Thread> waiters = new ArrayList<>(count);
        for (int i = 0; i < count; i++) {
            waiters.add(Thread.ofVirtual().name("virtual-awaiter-" + i).start(() -> {
                try {
                    broadcaster.awaitNext();
                    woken.incrementAndGet();
                } catch (Throwable e) {
                    failures.incrementAndGet();
                    e.printStackTrace();
                }
                done.countDown();
            }));
        }
        TestSupport.awaitCondition(count + " virtual threads parked in awaitNext()", 60, () -> {
            for (Thread t : waiters) {
                Thread.State state = t.getState();
                if (state != Thread.State.WAITING && state != Thread.State.TERMINATED) {
                    return false;
                }
            }
            return true;
        });
        // Nothing but the VM's own collections can end these waits: another virtual thread must
        // run meanwhile.
        Thread other = Thread.ofVirtual().name("virtual-bystander").start(() -> { });
        check(other.join(java.time.Duration.ofSeconds(30)), "a virtual thread did not run while "
                + count + " virtual threads waited in awaitNext()");
        int calls = TestSupport.collectUntil(done, 2000, 60);
        check(failures.get() == 0, failures.get() + " virtual threads threw");
        check(woken.get() == count, woken.get() + " of " + count + " virtual threads woken");
        TestSupport.print("virtual threads: " + count + " of " + count + " woken from awaitNext()"
                + " after " + calls + " System.gc() call(s); another virtual thread ran while"
                + " they waited");
    }

    private static void checkInterrupts(GCCompletionBroadcaster broadcaster) throws Exception {
        for (boolean timed : new boolean[] {false, true}) {
            String call = timed ? "awaitNext(60 s)" : "awaitNext()";
            // A collection of the VM's own during the check proves nothing: try again.
            for (int attempt = 1; ; attempt++) {
                AtomicReference<Object> result = new AtomicReference<>();
                Thread waiter = Thread.ofVirtual().start(() -> {
                    try {
                        result.set(timed ? broadcaster.awaitNext(60, TimeUnit.SECONDS)
                                : broadcaster.awaitNext());
                    } catch (Throwable e) {
                        result.set(e);
                    }
                });
                TestSupport.awaitCondition("a virtual thread parked in " + call, 30,
                        () -> waiter.getState() == Thread.State.WAITING
                                || waiter.getState() == Thread.State.TIMED_WAITING);
                long collectionsBefore = TestSupport.collectionCount();
                waiter.interrupt();
                check(waiter.join(java.time.Duration.ofSeconds(30)),
                        "an interrupted virtual thread stayed in " + call);
                if (TestSupport.collectionCount() == collectionsBefore) {
                    check(result.get() instanceof InterruptedException,
                            "an interrupted virtual thread's " + call + " ended with "
                                    + result.get());
                    break;
                }
                check(attempt < 5, "the VM collected on its own during every interrupt check");
            }
            TestSupport.print(call + " on a virtual thread: InterruptedException on an interrupt");
        }
    }

    private static void checkTimeout(GCCompletionBroadcaster broadcaster) throws Exception {
        for (int attempt = 1; ; attempt++) {
            AtomicReference<Object> result = new AtomicReference<>();
            long collectionsBefore = TestSupport.collectionCount();
            long start = System.nanoTime();
            Thread waiter = Thread.ofVirtual().start(() -> {
                try {
                    result.set(broadcaster.awaitNext(300, TimeUnit.MILLISECONDS));
                } catch (Throwable e) {
                    result.set(e);
                }
            });
            check(waiter.join(java.time.Duration.ofSeconds(30)),
                    "awaitNext(300 ms) on a virtual thread did not end");
            long waited = TimeUnit.NANOSECONDS.toMillis(System.nanoTime() - start);
            if (TestSupport.collectionCount() == collectionsBefore) {
                check(result.get() instanceof TimeoutException,
                        "awaitNext(300 ms) on a virtual thread ended with " + result.get());
                check(waited >= 300, "TimeoutException after " + waited + " ms");
                TestSupport.print("awaitNext(300 ms) on a virtual thread with no collection:"
                        + " TimeoutException after " + waited + " ms");
                return;
            }
            check(attempt < 5, "the VM collected on its own during every time-out check");
        }
    }
}
