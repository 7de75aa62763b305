package com.orvik.nusk.pelq.kestrom.emulatortest;

import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;

/**
 * One end-to-end scenario of the library on the emulated VM; the emulator's options choose what
 * the VM offers. Prints what it measured and "PASS" as its last line and exits 0, or prints
 * "FAIL: ..." and exits 1.
 *
 * <pre>
 * measured        both heap functions and the event: figures exactly the emulator's snapshots, on
 *                 the event's thread, for 1 and for 100 waiters, each the heap after the collection
 *                 as its collector bean's notification reports it for the same collection id
 * unmeasured      the event but not both functions: waiters wake and get -1, no function is called
 * fallback        both functions, no event: the standard event is registered and figures are
 *                 measured, from the snapshot before (the handler runs inside the pause)
 * heap_call_fails a heap function refused for every second snapshot (fail=GetHeap...): every wait
 *                 still returns, with the figure of the last snapshot whose calls succeeded
 * collector_rounds rounds of System.gc() on whatever collector the VM runs: each figure is the
 *                 one its collector bean's notification gives for the same collection id, never a
 *                 bean's empty pause figure; a snapshot with no collection of its own has none
 *                 (the library then keeps the one before); waiters get a figure of their round
 * status N        init() returns N, twice
 * </pre>
 */
public final class EmulatorScenario {

    // Generous: CI may run on two cores.
    private static final long DEADLINE_NANOS = TimeUnit.SECONDS.toNanos(60);

    private static CollectionNotifications notifications;

    private EmulatorScenario() {
    }

    public static void main(String[] args) {
        try {
            run(args);
            System.out.println("PASS");
        } catch (AssertionError failure) {
            System.out.println("FAIL: " + failure.getMessage());
            System.exit(1);
        } catch (InterruptedException e) {
            System.out.println("FAIL: interrupted");
            System.exit(1);
        }
    }

    private static void run(String[] args) throws InterruptedException {
        check(args.length >= 1,
                "usage: EmulatorScenario measured|unmeasured|fallback|heap_call_fails"
                        + "|collector_rounds|status N");
        String scenario = args[0];
        if (scenario.equals("status")) {
            check(args.length == 2, "status needs the expected code");
            int expected = Integer.parseInt(args[1]);
            int first = JvmtiGlobalGCDetector.init();
            int second = JvmtiGlobalGCDetector.init();
            System.out.println("init() returned " + first + ", then " + second);
            check(first == expected, "init() returned " + first + ", expected " + expected);
            check(second == expected, "second init() returned " + second);
            long handedOut = counter("blocksHandedOut");
            check(counter("blocksReleased") == handedOut && counter("releaseErrors") == 0,
                    "released " + counter("blocksReleased") + " of " + handedOut + " list blocks");
            return;
        }
        int status = JvmtiGlobalGCDetector.init();
        check(status == JvmtiGlobalGCDetector.SETUP_OK,
                "init() returned " + status + ": " + JvmtiGlobalGCDetector.describe(status));
        // One environment: the library's, whichever road set it up, and set up only once.
        check(counter("emulatedEnvironments") == 1,
                "JVMTI environments handed out: " + counter("emulatedEnvironments"));
        notifications = CollectionNotifications.start();
        awaitCollectorNames();
        if (scenario.equals("measured")) {
            measured();
        } else if (scenario.equals("unmeasured")) {
            unmeasured();
        } else if (scenario.equals("fallback")) {
            fallback();
        } else if (scenario.equals("heap_call_fails")) {
            heapCallFails();
        } else if (scenario.equals("collector_rounds")) {
            collectorRounds();
        } else {
            throw new AssertionError("unknown scenario " + scenario);
        }
        checkListsReleased();
    }

    private static void measured() throws InterruptedException {
        for (int waiters : new int[] {1, 100}) {
            Round round = oneCollection(waiters);
            long[] waking = round.firstNewSnapshot();
            check(waking[EmulatorProbe.EVENT_FIRED] == 1,
                    "no extension event was sent for snapshot " + waking[EmulatorProbe.SEQUENCE]);
            check(waking[EmulatorProbe.SERVED_ON_EVENT_THREAD] >= 1,
                    "the heap functions were not called for snapshot "
                            + waking[EmulatorProbe.SEQUENCE] + " while its event was sent");
            check(waking[EmulatorProbe.FRESH] == 1,
                    "snapshot " + waking[EmulatorProbe.SEQUENCE] + " has no collection of its own");
            for (long[] snapshot : round.newSnapshots) {
                checkAgainstNotification(snapshot);
            }
            round.checkEachFigureFromNewSnapshots(true);
            long expected = used(waking);
            if (round.newSnapshots.size() == 1) {
                for (long figure : round.figures) {
                    check(figure == expected, waiters + " waiters: got " + figure + ", snapshot "
                            + waking[EmulatorProbe.SEQUENCE] + " says " + expected + " (total "
                            + waking[EmulatorProbe.TOTAL] + ", free " + waking[EmulatorProbe.FREE]
                            + ")");
                }
            }
            System.out.println(waiters + " waiter(s) returned " + expected + " = total "
                    + waking[EmulatorProbe.TOTAL] + " - free " + waking[EmulatorProbe.FREE]
                    + " of snapshot " + waking[EmulatorProbe.SEQUENCE] + ", after "
                    + describeCollection(waking) + " (" + round.newSnapshots.size()
                    + " new snapshot(s) in the round)");
        }
        check(counter("totalCallsElsewhere") == 0,
                "the heap functions were called off the event's thread: the standard event?");
        checkNoStandardEventRegistration();
    }

    private static void unmeasured() throws InterruptedException {
        Round round = oneCollection(10);
        for (long figure : round.figures) {
            check(figure == -1, "a waiter returned " + figure + " without both heap functions");
        }
        check(counter("eventsFired") >= 1, "no extension event was sent");
        check(counter("totalCallsOnEventThread") + counter("totalCallsElsewhere") == 0
                && counter("freeCalls") == 0, "a heap function was called");
        checkNoStandardEventRegistration();
        System.out.println("10 waiters woke and returned -1");
    }

    private static void fallback() throws InterruptedException {
        // The handler runs inside the pause, before the emulator's thread can take the new
        // snapshot: it is answered from the latest one taken before, so the first round only
        // makes sure there is one.
        long before = lastSequence();
        oneCollection(1);
        awaitSnapshotAfter(before);
        Round round = oneCollection(1);
        long figure = round.figures[0];
        check(figure != -1, "the standard event's handler measured no figure");
        long[] served = null;
        for (long[] snapshot : allSnapshots()) {
            if (snapshot[EmulatorProbe.SERVED_ELSEWHERE] > 0 && used(snapshot) == figure) {
                served = snapshot;
            }
        }
        check(served != null, "figure " + figure + " is no snapshot served inside a pause");
        checkAgainstNotification(served);
        check(counter("totalCallsOnEventThread") == 0 && counter("eventsFired") == 0,
                "the extension event was used although it is not offered");
        check(counter("addCapabilitiesCalls") == 1 && counter("setEventCallbacksCalls") == 1
                        && counter("setEventNotificationModeCalls") == 1,
                "the fall-back registration was not made exactly once");
        check(counter("setExtensionEventCallbackCalls") == 0,
                "SetExtensionEventCallback was called although the event is not offered");
        System.out.println("fall-back: a waiter returned " + figure
                + " measured on the standard event, after " + describeCollection(served));
    }

    // The library keeps its last figure when a heap call fails, so on the event's road the figure
    // after snapshot s is that of the latest snapshot up to s whose calls succeeded (an even
    // sequence with a collection); inside the pause (no event) it is answered from the snapshot
    // before, so there any figure must be that of some snapshot whose calls succeeded. Each round
    // keeps 8 MB more alive, so that consecutive figures differ.
    private static void heapCallFails() throws InterruptedException {
        boolean onEvent = counter("setExtensionEventCallbackCalls") == 1;
        List<byte[]> kept = new ArrayList<byte[]>();
        for (int i = 0; i < 6; i++) {
            // Small blocks: a humongous allocation would start G1's concurrent cycle.
            for (int block = 0; block < 128; block++) {
                kept.add(new byte[64 << 10]);
            }
            long before = lastSequence();
            Round round = oneCollection(2);
            if (!onEvent) {
                // Waiters return from inside the pause, before the emulator's thread has taken
                // the round's snapshot; the next round's pause is to be answered from it.
                awaitSnapshotAfter(before);
            }
            List<long[]> all = allSnapshots();
            for (long figure : round.figures) {
                if (onEvent) {
                    boolean found = false;
                    for (long[] snapshot : round.newSnapshots) {
                        found |= figure == figureAfter(all, snapshot[EmulatorProbe.SEQUENCE]);
                    }
                    check(found, "round " + i + ": got " + figure + ", the figure after the"
                            + " round's snapshots is " + describeFiguresAfter(all, round));
                } else {
                    boolean found = figure == -1;
                    for (long[] snapshot : all) {
                        found |= snapshot[EmulatorProbe.SERVED_ELSEWHERE] > 0 && servedOk(snapshot)
                                && used(snapshot) == figure;
                    }
                    check(found, "round " + i + ": got " + figure
                            + ", no snapshot whose heap calls succeeded has it");
                }
            }
            System.out.println("round " + i + ": waiters returned " + round.figures[0]
                    + "; snapshots " + describeSnapshots(round.newSnapshots));
        }
        check(kept.size() == 6 * 128, "kept " + kept.size() + " blocks");
        // Both kinds of call happened: one that failed, and a successful one after it.
        long firstFailed = -1;
        boolean measuredAfterFailure = false;
        for (long[] snapshot : allSnapshots()) {
            boolean called = snapshot[EmulatorProbe.SERVED_ON_EVENT_THREAD]
                    + snapshot[EmulatorProbe.SERVED_ELSEWHERE] > 0
                    && snapshot[EmulatorProbe.COLLECTOR] >= 0;
            if (called && !servedOk(snapshot) && firstFailed < 0) {
                firstFailed = snapshot[EmulatorProbe.SEQUENCE];
            } else if (called && servedOk(snapshot) && firstFailed >= 0) {
                measuredAfterFailure = true;
            }
        }
        check(firstFailed >= 0, "no heap call failed");
        check(measuredAfterFailure, "no heap call succeeded after a failed one");
    }

    // Concurrent collectors (ZGC, Shenandoah) wake waiters for each pause, and their "Pauses"
    // beans report nothing in the heap before and after: the figure comes with the "Cycles" bean,
    // after the cycle's last pause. So on them a snapshot often has no collection of its own.
    private static void collectorRounds() throws InterruptedException {
        int fresh = 0;
        int kept = 0;
        int none = 0;
        for (int i = 0; i < 5; i++) {
            Round round = oneCollection(2);
            List<long[]> all = allSnapshots();
            for (long figure : round.figures) {
                // The library keeps its last figure when the heap functions answer
                // JVMTI_ERROR_NOT_AVAILABLE: after a snapshot without a figure, the one before.
                boolean found = false;
                for (long[] snapshot : round.newSnapshots) {
                    found |= figure == keptFigureAfter(all, snapshot[EmulatorProbe.SEQUENCE]);
                }
                check(found, "round " + i + ": a waiter got " + figure + ", the round's snapshots "
                        + describeSnapshots(round.newSnapshots));
            }
        }
        long[] previous = null;
        for (long[] snapshot : allSnapshots()) {
            String which = "snapshot " + snapshot[EmulatorProbe.SEQUENCE];
            if (snapshot[EmulatorProbe.FRESH] == 1) {
                fresh++;
                check(snapshot[EmulatorProbe.COLLECTOR] >= 0, which + " is fresh without a figure");
                check(previous == null || !sameCollection(previous, snapshot),
                        which + " is fresh with the collection before it");
            } else if (previous != null && previous[EmulatorProbe.COLLECTOR] >= 0) {
                // Never the figure before: a pause that is not certainly a collection's own has
                // none.
                kept++;
                check(snapshot[EmulatorProbe.COLLECTOR] < 0,
                        which + " has no collection of its own but a figure");
            } else {
                none++;
                check(snapshot[EmulatorProbe.COLLECTOR] < 0, which + " has a figure from nowhere");
            }
            if (snapshot[EmulatorProbe.COLLECTOR] >= 0) {
                check(snapshot[EmulatorProbe.TOTAL] > 0, which + " has an empty heap");
                int collector = (int) snapshot[EmulatorProbe.COLLECTOR];
                String name = EmulatorProbe.collectorNames()[collector];
                if (notifications.covers(name, snapshot[EmulatorProbe.GC_ID])) {
                    checkAgainstNotification(snapshot);
                }
            }
            previous = snapshot;
        }
        // A concurrent collector's pauses have no figure of their own (their beans report none,
        // and a cycle's is no pause's): there every snapshot goes without.
        boolean concurrent = false;
        for (String name : EmulatorProbe.collectorNames()) {
            concurrent |= name.endsWith(" Pauses");
        }
        check(fresh > 0 || concurrent, "no snapshot had a collection of its own");
        check(fresh == 0 || !concurrent, fresh + " snapshots of a concurrent collector's pauses"
                + " had a figure");
        System.out.println("snapshots: " + fresh + " with their own collection, " + kept
                + " without a figure after one, " + none + " before any figure");
    }

    // The figure the library holds once the event of this snapshot was sent: that of the latest
    // snapshot sent up to it that had a figure, or -1.
    private static long keptFigureAfter(List<long[]> snapshots, long sequence) {
        long figure = -1;
        for (long[] snapshot : snapshots) {
            if (snapshot[EmulatorProbe.SEQUENCE] <= sequence
                    && snapshot[EmulatorProbe.COLLECTOR] >= 0
                    && snapshot[EmulatorProbe.EVENT_FIRED] == 1) {
                figure = used(snapshot);
            }
        }
        return figure;
    }

    private static boolean sameCollection(long[] a, long[] b) {
        return a[EmulatorProbe.COLLECTOR] == b[EmulatorProbe.COLLECTOR]
                && a[EmulatorProbe.GC_ID] == b[EmulatorProbe.GC_ID];
    }

    // Whether the library's heap calls succeed when answered from this snapshot.
    private static boolean servedOk(long[] snapshot) {
        return snapshot[EmulatorProbe.COLLECTOR] >= 0
                && snapshot[EmulatorProbe.SEQUENCE] % 2 == 0;
    }

    // On the event's road: the figure the library holds once the event for this snapshot was
    // sent, that of the latest snapshot sent whose heap calls succeeded.
    private static long figureAfter(List<long[]> snapshots, long sequence) {
        long figure = -1;
        for (long[] snapshot : snapshots) {
            if (snapshot[EmulatorProbe.SEQUENCE] <= sequence && servedOk(snapshot)
                    && snapshot[EmulatorProbe.EVENT_FIRED] == 1) {
                figure = used(snapshot);
            }
        }
        return figure;
    }

    private static String describeFiguresAfter(List<long[]> all, Round round) {
        StringBuilder text = new StringBuilder();
        for (long[] snapshot : round.newSnapshots) {
            long sequence = snapshot[EmulatorProbe.SEQUENCE];
            text.append(text.length() == 0 ? "" : ", ").append(figureAfter(all, sequence))
                    .append(" (snapshot ").append(sequence).append(')');
        }
        return text.length() == 0 ? "none" : text.toString();
    }

    // The snapshot's figures are those the collector bean's notification gives for the same
    // collection: the heap pools' usage after it, not the heap at some later moment.
    private static void checkAgainstNotification(long[] snapshot) {
        int collector = (int) snapshot[EmulatorProbe.COLLECTOR];
        check(collector >= 0, "snapshot " + snapshot[EmulatorProbe.SEQUENCE] + " has no figure");
        String name = EmulatorProbe.collectorNames()[collector];
        long gcId = snapshot[EmulatorProbe.GC_ID];
        CollectionNotifications.HeapAfter after =
                notifications.await(name, gcId, System.nanoTime() + DEADLINE_NANOS);
        check(after != null, "no notification for " + name + " #" + gcId);
        check(used(snapshot) == after.used && snapshot[EmulatorProbe.TOTAL] == after.committed,
                "snapshot " + snapshot[EmulatorProbe.SEQUENCE] + " says used "
                        + used(snapshot) + " of " + snapshot[EmulatorProbe.TOTAL] + " after "
                        + name + " #" + gcId + ", its notification " + after.used + " of "
                        + after.committed);
    }

    private static String describeSnapshots(List<long[]> snapshots) {
        StringBuilder text = new StringBuilder();
        for (long[] snapshot : snapshots) {
            text.append(text.length() == 0 ? "" : ", ").append(snapshot[EmulatorProbe.SEQUENCE])
                    .append(": ").append(used(snapshot)).append(" after ")
                    .append(describeCollection(snapshot));
        }
        return text.length() == 0 ? "none" : text.toString();
    }

    private static String describeCollection(long[] snapshot) {
        int collector = (int) snapshot[EmulatorProbe.COLLECTOR];
        return collector < 0 ? "no collection"
                : EmulatorProbe.collectorNames()[collector] + " #" + snapshot[EmulatorProbe.GC_ID];
    }

    private static void checkNoStandardEventRegistration() {
        check(counter("addCapabilitiesCalls") == 0 && counter("setEventCallbacksCalls") == 0
                        && counter("setEventNotificationModeCalls") == 0,
                "the standard event was registered as well");
        check(counter("setExtensionEventCallbackCalls") == 1,
                "SetExtensionEventCallback calls: " + counter("setExtensionEventCallbackCalls"));
    }

    // Every block of both extension lists that the emulator handed out came back to Deallocate,
    // and the VM accepted each release.
    private static void checkListsReleased() {
        long handedOut = counter("blocksHandedOut");
        long released = counter("blocksReleased");
        System.out.println("extension list blocks: handed out " + handedOut + ", released "
                + released);
        check(handedOut > 0, "no extension list was asked for");
        check(released == handedOut, "released " + released + " of " + handedOut + " blocks");
        check(counter("releaseErrors") == 0, "the VM refused a Deallocate");
    }

    /** The waiters of one collection and what they returned. */
    private static final class Round {
        final long[] figures;
        final List<long[]> newSnapshots;

        Round(long[] figures, List<long[]> newSnapshots) {
            this.figures = figures;
            this.newSnapshots = newSnapshots;
        }

        long[] firstNewSnapshot() {
            check(!newSnapshots.isEmpty(), "no snapshot was taken for the collection");
            return newSnapshots.get(0);
        }

        // A waiter that gets the monitor back only after a further completion returns the newer
        // figure, so any snapshot of the round will do; the callers check the exact one when the
        // round had only one.
        void checkEachFigureFromNewSnapshots(boolean eventOnly) {
            for (long figure : figures) {
                boolean found = false;
                for (long[] snapshot : newSnapshots) {
                    found |= used(snapshot) == figure
                            && (!eventOnly || snapshot[EmulatorProbe.EVENT_FIRED] == 1);
                }
                check(found, "figure " + figure + " matches no snapshot of the round");
            }
        }
    }

    // Starts the waiters, waits until every one of them is inside RawMonitorWait (the emulator
    // counts them while they still own the library's monitor, so the collection cannot slip in
    // before) or has already returned, asks for a collection and waits for every waiter to
    // return. A collection the VM makes meanwhile (a young one, a concurrent cycle's pause) may
    // wake some of them first: its snapshot counts as one of the round's.
    private static Round oneCollection(int waiterCount) throws InterruptedException {
        final long[] figures = new long[waiterCount];
        final CountDownLatch returned = new CountDownLatch(waiterCount);
        long lastSequenceBefore = lastSequence();
        List<Thread> threads = new ArrayList<Thread>();
        for (int i = 0; i < waiterCount; i++) {
            final int index = i;
            Thread thread = new Thread(new Runnable() {
                @Override
                public void run() {
                    figures[index] = JvmtiGlobalGCDetector.waitForGCCompletion();
                    returned.countDown();
                }
            }, "waiter-" + i);
            thread.setDaemon(true);
            threads.add(thread);
            thread.start();
        }
        long deadline = System.nanoTime() + DEADLINE_NANOS;
        while (counter("rawMonitorWaiters") + waiterCount - returned.getCount() < waiterCount) {
            check(System.nanoTime() < deadline, "only " + counter("rawMonitorWaiters") + " of "
                    + waiterCount + " waiters began to wait");
            LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(1));
        }
        System.gc();
        check(returned.await(DEADLINE_NANOS, TimeUnit.NANOSECONDS),
                returned.getCount() + " of " + waiterCount + " waiters did not return");
        for (Thread thread : threads) {
            thread.join(TimeUnit.NANOSECONDS.toMillis(DEADLINE_NANOS));
        }
        List<long[]> newSnapshots = new ArrayList<long[]>();
        for (long[] snapshot : allSnapshots()) {
            if (snapshot[EmulatorProbe.SEQUENCE] > lastSequenceBefore) {
                newSnapshots.add(snapshot);
            }
        }
        return new Round(figures, newSnapshots);
    }

    private static void awaitCollectorNames() {
        long deadline = System.nanoTime() + DEADLINE_NANOS;
        while (EmulatorProbe.collectorNames().length == 0) {
            check(System.nanoTime() < deadline, "the emulator found no collector beans");
            LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(1));
        }
    }

    private static void awaitSnapshotAfter(long sequence) {
        long deadline = System.nanoTime() + DEADLINE_NANOS;
        while (lastSequence() <= sequence) {
            check(System.nanoTime() < deadline, "no snapshot after " + sequence);
            LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(1));
        }
    }

    private static long lastSequence() {
        List<long[]> snapshots = allSnapshots();
        return snapshots.isEmpty() ? -1 : snapshots.get(snapshots.size() - 1)[EmulatorProbe.SEQUENCE];
    }

    private static List<long[]> allSnapshots() {
        long[] flat = EmulatorProbe.snapshots();
        List<long[]> snapshots = new ArrayList<long[]>();
        for (int i = 0; i + EmulatorProbe.FIELDS <= flat.length; i += EmulatorProbe.FIELDS) {
            snapshots.add(Arrays.copyOfRange(flat, i, i + EmulatorProbe.FIELDS));
        }
        return snapshots;
    }

    private static long used(long[] snapshot) {
        return snapshot[EmulatorProbe.TOTAL] - snapshot[EmulatorProbe.FREE];
    }

    private static long counter(String name) {
        return EmulatorProbe.counter(name);
    }

    private static void check(boolean condition, String message) {
        if (!condition) {
            throw new AssertionError(message);
        }
    }
}
