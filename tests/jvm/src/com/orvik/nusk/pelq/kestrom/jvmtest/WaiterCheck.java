package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLongArray;

/**
 * Threads waiting directly in waitForGCCompletion.
 *
 * <ul>
 *   <li>{@code many <n>}: n threads wait at once and are all woken by the collection that
 *       follows; none returns before it;</li>
 *   <li>{@code interrupt}: an interrupt ends a wait without any collection and leaves the thread's
 *       interrupt status set, both when it arrives during the wait and when it was set before the
 *       call.</li>
 * </ul>
 *
 * <p>Its ctest cases (tests/jvm/CMakeLists.txt), each once per JDK (.jdk17, ...):
 * <ul>
 *   <li>{@code many 500}: jvm.many_waiters</li>
 *   <li>{@code interrupt}: jvm.interrupt</li>
 * </ul>
 */
public final class WaiterCheck {

    public static void main(String[] args) throws Exception {
        String mode = args.length > 0 ? args[0] : "";
        TestSupport.startDeadline("WaiterCheck " + mode, 90);
        TestSupport.initOrFail();
        switch (mode) {
            case "many":
                checkMany(Integer.parseInt(args[1]));
                break;
            case "interrupt":
                checkInterruptDuringWait();
                checkInterruptBeforeWait();
                break;
            default:
                TestSupport.fail("unknown mode '" + mode + "'");
        }
        TestSupport.pass("WaiterCheck " + mode);
    }

    private static void checkMany(int count) {
        final AtomicLongArray figures = new AtomicLongArray(count);
        final CountDownLatch done = new CountDownLatch(count);
        final long[] returnedAt = new long[count];
        long collectionsBefore = TestSupport.collectionCount();
        List<Thread> waiters = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            final int index = i;
            figures.set(index, Long.MIN_VALUE);
            waiters.add(TestSupport.startThread("waiter-" + i, () -> {
                figures.set(index, JvmtiGlobalGCDetector.waitForGCCompletion());
                returnedAt[index] = System.nanoTime();
                done.countDown();
            }));
        }
        TestSupport.awaitAllInNativeWait(waiters, 60);
        // Unless the VM collected on its own meanwhile, a return before the System.gc() calls
        // below would be a wake-up with no completion behind it.
        check(done.getCount() == count || TestSupport.collectionCount() != collectionsBefore,
                (count - done.getCount()) + " waiters returned before any collection");
        long gcStart = System.nanoTime();
        int calls = TestSupport.collectUntil(done, 5000, 60);
        long collections = TestSupport.collectionCount() - collectionsBefore;
        long last = 0;
        for (int i = 0; i < count; i++) {
            long figure = figures.get(i);
            check(figure != Long.MIN_VALUE, "waiter " + i + " did not return");
            if (TestSupport.vmMeasuresNoFigure()) {
                check(figure == -1, "waiter " + i + " returned " + figure + ", expected -1");
            }
            last = Math.max(last, returnedAt[i] - gcStart);
        }
        TestSupport.join(waiters, 30);
        TestSupport.print("many waiters: " + count + " of " + count + " woken after " + calls
                + " System.gc() call(s), " + collections + " collection(s) counted by the VM, last"
                + " return " + TimeUnit.NANOSECONDS.toMillis(last) + " ms after the first call");
    }

    private static final class Outcome {
        volatile long figure = Long.MIN_VALUE;
        volatile boolean interruptedAfter;
        volatile long returnedAt;
    }

    private static void checkInterruptDuringWait() {
        // A collection of the VM's own during the check proves nothing: try again.
        for (int attempt = 1; ; attempt++) {
            final Outcome outcome = new Outcome();
            Thread waiter = TestSupport.startThread("interrupted-waiter", () -> {
                outcome.figure = JvmtiGlobalGCDetector.waitForGCCompletion();
                outcome.returnedAt = System.nanoTime();
                outcome.interruptedAfter = Thread.interrupted();
            });
            TestSupport.awaitAllInNativeWait(Collections.singletonList(waiter), 30);
            long collectionsBefore = TestSupport.collectionCount();
            long interruptAt = System.nanoTime();
            waiter.interrupt();
            TestSupport.join(Collections.singletonList(waiter), 30);
            if (TestSupport.collectionCount() != collectionsBefore) {
                check(attempt < 5, "the VM collected on its own during every interrupt check");
                continue;
            }
            check(outcome.interruptedAfter,
                    "after an interrupt ended the wait, the thread's interrupt status was clear");
            if (TestSupport.vmMeasuresNoFigure()) {
                check(outcome.figure == -1, "the interrupted wait returned " + outcome.figure);
            }
            TestSupport.print("interrupt during the wait: returned " + outcome.figure + " after "
                    + TimeUnit.NANOSECONDS.toMillis(outcome.returnedAt - interruptAt)
                    + " ms with no collection, interrupt status set");
            return;
        }
    }

    private static void checkInterruptBeforeWait() {
        final Outcome outcome = new Outcome();
        final long[] calledAt = {0};
        Thread waiter = TestSupport.startThread("pre-interrupted-waiter", () -> {
            Thread.currentThread().interrupt();
            calledAt[0] = System.nanoTime();
            outcome.figure = JvmtiGlobalGCDetector.waitForGCCompletion();
            outcome.returnedAt = System.nanoTime();
            outcome.interruptedAfter = Thread.interrupted();
        });
        TestSupport.join(Collections.singletonList(waiter), 30);
        check(outcome.interruptedAfter,
                "a wait entered with the interrupt status set returned with it clear");
        if (TestSupport.vmMeasuresNoFigure()) {
            check(outcome.figure == -1, "the pre-interrupted wait returned " + outcome.figure);
        }
        TestSupport.print("interrupt before the wait: returned " + outcome.figure + " after "
                + TimeUnit.NANOSECONDS.toMillis(outcome.returnedAt - calledAt[0])
                + " ms, interrupt status set");
    }
}
