package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;

import java.util.concurrent.Semaphore;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;

/**
 * GCCompletionBroadcaster.awaitNext() returns only for a collection that completed after the call
 * began. Each round collects with System.gc() and at once calls awaitNext(), which is when a
 * completion that is still being published could be handed to the new call; another thread
 * collects once more a little later, and that is the completion the call must return for.
 * Witness: the sum of the collector beans' counts read right before the call must be smaller than
 * the sum read right after it returns.
 *
 * <p>Arguments: {@code <rounds> <delay ms>}.
 *
 * <p>Its ctest cases (tests/jvm/CMakeLists.txt), each once per JDK (.jdk17, ...):
 * <ul>
 *   <li>{@code 100 50}: jvm.broadcaster.no_early_return.&lt;collector&gt; (serial, parallel,
 *       g1, zgc)</li>
 * </ul>
 */
public final class EarlyReturnCheck {

    public static void main(String[] args) throws Exception {
        check(args.length == 2, "usage: EarlyReturnCheck <rounds> <delay ms>");
        final int rounds = Integer.parseInt(args[0]);
        final long delayMillis = Long.parseLong(args[1]);
        TestSupport.startDeadline("EarlyReturnCheck", 100);
        GCCompletionBroadcaster broadcaster = GCCompletionBroadcaster.get();
        final Semaphore callBegins = new Semaphore(0);
        final long[] returnedInRound = new long[1];
        // Collects delayMillis after each call began, and again while that call has not returned
        // (a first collection that came before the call joined, on a slow machine).
        TestSupport.startThread("later-collector", () -> {
            for (long round = 1; ; round++) {
                callBegins.acquireUninterruptibly();
                parkFor(TimeUnit.MILLISECONDS.toNanos(delayMillis));
                while (returned(returnedInRound) < round) {
                    System.gc();
                    long grace = System.nanoTime() + TimeUnit.SECONDS.toNanos(1);
                    while (returned(returnedInRound) < round && System.nanoTime() - grace < 0) {
                        TestSupport.pause(1);
                    }
                }
            }
        });
        int early = 0;
        StringBuilder firstEarly = new StringBuilder();
        for (int round = 1; round <= rounds; round++) {
            System.gc();
            long before = TestSupport.collectionCount();
            callBegins.release();
            long figure = broadcaster.awaitNext();
            long after = TestSupport.collectionCount();
            synchronized (returnedInRound) {
                returnedInRound[0] = round;
            }
            if (after <= before) {
                early++;
                if (firstEarly.length() == 0) {
                    firstEarly.append("round ").append(round).append(": figure ").append(figure)
                            .append(", counts ").append(before).append(" before the call and ")
                            .append(after).append(" after it (")
                            .append(TestSupport.collectionCounts()).append(")");
                }
            }
        }
        check(early == 0, early + " of " + rounds + " awaitNext() calls returned with no"
                + " collection after the call began; first: " + firstEarly);
        TestSupport.print("early returns: 0 of " + rounds + " awaitNext() calls right after"
                + " System.gc(), each ended by a collection " + delayMillis + " ms later");
        TestSupport.pass("EarlyReturnCheck");
    }

    private static long returned(long[] returnedInRound) {
        synchronized (returnedInRound) {
            return returnedInRound[0];
        }
    }

    /** The scenario's delay: the later collection comes this long after the call began. */
    private static void parkFor(long nanos) {
        long end = System.nanoTime() + nanos;
        long left;
        while ((left = end - System.nanoTime()) > 0) {
            LockSupport.parkNanos(left);
        }
    }
}
