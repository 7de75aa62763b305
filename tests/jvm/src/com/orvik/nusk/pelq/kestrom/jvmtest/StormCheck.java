package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import java.util.concurrent.locks.LockSupport;

/**
 * GCCompletionBroadcaster through heap exhaustion: six threads fill a small heap until each has
 * had an OutOfMemoryError, and keep it full until all six have, while a listener and looping
 * waiters keep the broadcaster busy; the broadcaster's own threads then run out of memory too.
 * After each storm a completion must still reach a new waiter and the listener, get() must still
 * work, and the broadcaster's threads must be alive (or started again). The storm is repeated, so
 * that a thread that died in one shows in the next.
 *
 * <p>Arguments: {@code <storms>}. Run with a small heap ({@code -Xmx32m}).
 *
 * <p>Its ctest cases (tests/jvm/CMakeLists.txt), each once per JDK (.jdk17, ...):
 * <ul>
 *   <li>{@code 3}, G1 with -Xmx32m: jvm.broadcaster.out_of_memory</li>
 * </ul>
 */
public final class StormCheck {

    private static final int FILLERS = 6;
    private static final int CHUNK = 64 * 1024;
    // A bound only: a storm ends when every filler has stopped filling.
    private static final long STORM_SECONDS = 60;

    public static void main(String[] args) throws Exception {
        check(args.length == 1, "usage: StormCheck <storms>");
        int storms = Integer.parseInt(args[0]);
        // Under the case's own time-out (300 s for three storms), so that a hang ends with a dump.
        TestSupport.startDeadline("StormCheck", 10 + storms * 90);
        GCCompletionBroadcaster broadcaster = GCCompletionBroadcaster.get();
        final AtomicLong listenerCalls = new AtomicLong();
        broadcaster.addListener(figure -> listenerCalls.incrementAndGet());
        final AtomicLong loopingReturns = new AtomicLong();
        for (int i = 0; i < 2; i++) {
            TestSupport.startThread("looping-awaiter-" + i, () -> {
                for (;;) {
                    try {
                        broadcaster.awaitNext();
                        loopingReturns.incrementAndGet();
                    } catch (Throwable outOfMemoryOrInterrupted) {
                        // The storm may reach this thread too; it waits again, after a moment
                        // (a park allocates nothing), so as not to add garbage in a tight loop
                        // that would let a filler's allocations succeed one collection at a time.
                        LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(1));
                    }
                }
            });
        }
        for (int storm = 1; storm <= storms; storm++) {
            int sawOutOfMemory = storm();
            long gcCount = TestSupport.collectionCount();
            check(GCCompletionBroadcaster.get() == broadcaster,
                    "get() returned another broadcaster after storm " + storm);
            checkWaiterWoken(broadcaster, storm);
            long callsBefore = listenerCalls.get();
            TestSupport.collectUntil("the listener is called after storm " + storm,
                    () -> listenerCalls.get() > callsBefore);
            long loopsBefore = loopingReturns.get();
            TestSupport.collectUntil("the looping waiters return after storm " + storm,
                    () -> loopingReturns.get() > loopsBefore);
            for (String name : new String[] {"kestrom-gc-broadcaster", "kestrom-gc-publisher",
                    "kestrom-gc-listeners"}) {
                check(aliveThread(name), "no live thread " + name + " after storm " + storm);
            }
            TestSupport.print("storm " + storm + ": " + sawOutOfMemory + " of " + FILLERS
                    + " fillers had OutOfMemoryError, " + gcCount + " collections so far;"
                    + " afterwards a waiter, the looping waiters and the listener were woken,"
                    + " get() the same, the broadcaster's threads alive");
        }
        TestSupport.pass("StormCheck");
    }

    /**
     * Fills the heap from six threads; each holds what it got until all six have stopped filling
     * (each at its OutOfMemoryError, normally), then lets go. Returns how many had the error
     * while filling; none fails the check. A bound ({@link #STORM_SECONDS}) only ends a storm in
     * which a filler keeps getting its chunks one collection at a time.
     *
     * <p>While the heap is full nothing here may allocate outside a try that catches the error:
     * an error that left a filler's run() would reach the default handler, which itself runs out
     * of memory and says so on standard error. So the fillers start together behind a gate (the
     * heap empty while they are made), each allocates its list inside the try, and the main
     * thread waits for them with reads and parks only, until every filler has let go.
     */
    private static int storm() {
        final AtomicInteger saw = new AtomicInteger();
        // Fillers whose error came elsewhere than in the filling (anything may fail while the
        // heap is full): they stopped filling all the same.
        final AtomicInteger strayed = new AtomicInteger();
        final AtomicInteger released = new AtomicInteger();
        final CountDownLatch gate = new CountDownLatch(1);
        List<Thread> fillers = new ArrayList<>();
        final long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(STORM_SECONDS);
        for (int i = 0; i < FILLERS; i++) {
            fillers.add(TestSupport.startThread("filler-" + i, () -> {
                List<byte[]> held = null;
                boolean filling = true;
                try {
                    gate.await();
                    try {
                        held = new ArrayList<>();
                        for (;;) {
                            held.add(new byte[CHUNK]);
                        }
                    } catch (OutOfMemoryError expected) {
                        filling = false;
                        saw.incrementAndGet();
                    }
                    // Keep the heap full while the others fill it too; parking allocates nothing.
                    while (saw.get() + strayed.get() < FILLERS && System.nanoTime() - end < 0) {
                        LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(1));
                    }
                } catch (Throwable late) {
                    // Out of memory again on the way out, or interrupted: let go all the same.
                    if (filling) {
                        strayed.incrementAndGet();
                    }
                }
                if (held != null) {
                    held.clear();
                }
                released.incrementAndGet();
            }));
        }
        gate.countDown();
        while (released.get() < FILLERS && System.nanoTime() - end < 0) {
            LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(1));
        }
        TestSupport.join(fillers, 30);
        check(saw.get() > 0, "no filler had an OutOfMemoryError while filling (" + strayed.get()
                + " had one elsewhere): the heap is too large for a storm");
        return saw.get();
    }

    private static void checkWaiterWoken(GCCompletionBroadcaster broadcaster, int storm) {
        final AtomicReference<Object> result = new AtomicReference<>();
        final CountDownLatch done = new CountDownLatch(1);
        Thread waiter = TestSupport.startThread("awaiter-after-storm-" + storm, () -> {
            try {
                result.set(broadcaster.awaitNext());
            } catch (Throwable e) {
                result.set(e);
            }
            done.countDown();
        });
        TestSupport.collectUntil(done, 2000, 30);
        TestSupport.join(Collections.singletonList(waiter), 5);
        check(result.get() instanceof Long,
                "awaitNext() after storm " + storm + " ended with " + result.get());
    }

    private static boolean aliveThread(String name) {
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().equals(name) && t.isAlive()) {
                return true;
            }
        }
        return false;
    }
}
