package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import com.orvik.nusk.pelq.kestrom.GCCompletion;
import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;
import com.orvik.nusk.pelq.kestrom.witness.GcWitness;

import java.lang.management.ManagementFactory;
import java.lang.reflect.Field;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Consumer;

/**
 * What GCCompletionBroadcaster's engine guarantees, on a real VM:
 *
 * <ul>
 *   <li>{@code slow-listener <rounds>}: while a listener blocks (until the program releases it),
 *       every completion still reaches a thread waiting in awaitCompletion, and once released the
 *       listener gets every event, in publishing order, the same objects the waiter got;</li>
 *   <li>{@code close-together <rounds> <waiters>} (needs the witness agent): completions recorded
 *       while the publisher is held busy (the program holds the lock it publishes under) are all
 *       published, in order, none missed; then back-to-back System.gc() calls with many waiters
 *       and a listener: every GarbageCollectionFinish the witness counted is published or counted
 *       as missed by the next event, and the share published is printed;</li>
 *   <li>{@code no-allocation <rounds>}: threads that wait again and again, through each of the
 *       four waiting calls, allocate nothing per round after their first (measured from outside
 *       the threads with com.sun.management.ThreadMXBean); the bytes per round are printed.</li>
 * </ul>
 *
 * Run with a collector whose System.gc() is one pause (the default G1, Serial, Parallel).
 *
 * <p>Its ctest cases (tests/jvm/CMakeLists.txt), each once per JDK (.jdk17, ...):
 * <ul>
 *   <li>{@code slow-listener 5}: jvm.engine.slow_listener</li>
 *   <li>{@code close-together 10 1000}: jvm.engine.close_together</li>
 *   <li>{@code no-allocation 40}: jvm.engine.no_allocation</li>
 * </ul>
 */
public final class EngineCheck {

    private static final com.sun.management.ThreadMXBean THREADS =
            (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();

    private EngineCheck() {
    }

    public static void main(String[] args) throws Exception {
        String mode = args.length > 0 ? args[0] : "";
        TestSupport.startDeadline("EngineCheck " + mode, 150);
        GCCompletionBroadcaster broadcaster = GCCompletionBroadcaster.get();
        switch (mode) {
            case "slow-listener":
                checkSlowListener(broadcaster, Integer.parseInt(args[1]));
                break;
            case "close-together":
                checkHeldPublisher(broadcaster, Integer.parseInt(args[1]));
                checkBackToBack(broadcaster, Integer.parseInt(args[1]) * 5,
                        Integer.parseInt(args[2]));
                break;
            case "no-allocation":
                checkNoAllocation(broadcaster, Integer.parseInt(args[1]));
                break;
            default:
                TestSupport.fail("unknown mode '" + mode + "'");
        }
        TestSupport.pass("EngineCheck " + mode);
    }

    private static void checkSlowListener(GCCompletionBroadcaster broadcaster, int rounds)
            throws InterruptedException {
        final CountDownLatch release = new CountDownLatch(1);
        final AtomicBoolean blocking = new AtomicBoolean();
        final List<GCCompletion> heard = Collections.synchronizedList(new ArrayList<>());
        broadcaster.addCompletionListener(c -> {
            heard.add(c);
            if (blocking.compareAndSet(false, true)) {
                try {
                    release.await();
                } catch (InterruptedException e) {
                    TestSupport.fail("the blocked listener was interrupted");
                }
            }
        });
        final LinkedBlockingQueue<GCCompletion> got = new LinkedBlockingQueue<>();
        final AtomicLong returns = new AtomicLong();
        Thread waiter = TestSupport.startThread("waiter", () -> {
            try {
                while (true) {
                    got.add(returns.get() % 2 == 0 ? broadcaster.awaitCompletion()
                            : broadcaster.awaitCompletion(60, TimeUnit.SECONDS));
                    returns.incrementAndGet();
                }
            } catch (Exception e) {
                TestSupport.fail("the waiter's wait threw " + e);
            }
        });
        List<GCCompletion> woken = new ArrayList<>();
        for (int round = 1; round <= rounds; round++) {
            final long expected = round - 1;
            TestSupport.awaitCondition("the waiter back in its wait", 30,
                    () -> returns.get() == expected && parked(waiter));
            awaitEngineWaiting(30);
            if (round > 1) {
                check(blocking.get() && heard.size() == 1,
                        "the listener is not blocked on its first event: " + heard.size());
            }
            System.gc();
            GCCompletion event = got.poll(30, TimeUnit.SECONDS);
            check(event != null, "round " + round + ": a completion woke no waiter in 30 s"
                    + (round > 1 ? " while the listener was blocked"
                            : " (the listener blocks on this one)"));
            woken.add(event);
            if (round == 1) {
                TestSupport.awaitCondition("the listener blocked on its first event", 30,
                        blocking::get);
            }
        }
        check(heard.size() == 1, "the listener ran again while blocked: " + heard.size());
        release.countDown();
        final long published = broadcaster.completions();
        TestSupport.awaitCondition("the released listener given every event", 30,
                () -> heard.size() >= published);
        synchronized (heard) {
            for (int i = 0; i < heard.size(); i++) {
                check(heard.get(i).sequence() == heard.get(0).sequence() + i,
                        "the listener's events out of order: " + sequences(heard));
            }
            for (GCCompletion event : woken) {
                int index = (int) (event.sequence() - heard.get(0).sequence());
                check(index >= 0 && index < heard.size() && heard.get(index) == event,
                        "the waiter's event #" + event.sequence()
                                + " is not the one the listener got");
            }
        }
        TestSupport.print("slow listener: " + rounds + " of " + rounds + " completions woke the"
                + " waiter while the listener was blocked on #" + heard.get(0).sequence()
                + "; released, it got " + heard.size() + " events in order "
                + sequences(heard));
    }

    /**
     * The white-box half: the program takes the lock the publisher delivers under, so that the
     * publisher is certainly busy, and collects twice; each collection is let go only once the
     * recorder has counted the one before and is inside its next wait. Both must be published.
     */
    private static void checkHeldPublisher(GCCompletionBroadcaster broadcaster, int rounds)
            throws Exception {
        Field publishingField = GCCompletionBroadcaster.class.getDeclaredField("publishing");
        publishingField.setAccessible(true);
        Object publishing = publishingField.get(broadcaster);
        final ConcurrentLinkedQueue<GCCompletion> heard = new ConcurrentLinkedQueue<>();
        Consumer<GCCompletion> listener = heard::add;
        broadcaster.addCompletionListener(listener);
        awaitEngineWaiting(30);
        Object engine = engine(broadcaster);
        Field recordedField = engine.getClass().getDeclaredField("recorded");
        recordedField.setAccessible(true);
        int checked = 0;
        for (int round = 1; round <= rounds; round++) {
            awaitEngineWaiting(30);
            check(engine(broadcaster) == engine, "the engine was replaced");
            long witnessBefore = GcWitness.finishedCollections();
            long publishedBefore = broadcaster.completions();
            long recorded = recordedField.getLong(engine);
            synchronized (publishing) {
                for (int gc = 1; gc <= 2; gc++) {
                    System.gc();
                    final long target = recorded + gc;
                    TestSupport.awaitCondition("the recorder counting collection " + gc
                            + " and back inside its wait", 30,
                            () -> getLong(recordedField, engine) == target
                                    && TestSupport.inNativeWait(thread("kestrom-gc-broadcaster")));
                }
                check(broadcaster.completions() == publishedBefore,
                        "published while the publisher was held");
            }
            long witnessed = GcWitness.finishedCollections() - witnessBefore;
            check(witnessed == 2, "the witness counted " + witnessed + " finishes for 2 calls");
            TestSupport.awaitCondition("both completions published", 30,
                    () -> broadcaster.completions() >= publishedBefore + 2);
            TestSupport.awaitCondition("the listener given both", 30, () -> {
                for (GCCompletion c : heard) {
                    if (c.sequence() == publishedBefore + 2) {
                        return true;
                    }
                }
                return false;
            });
            check(broadcaster.completions() == publishedBefore + 2,
                    "published " + (broadcaster.completions() - publishedBefore) + ", not 2");
            for (GCCompletion c : heard) {
                if (c.sequence() > publishedBefore) {
                    check(c.kind() == GCCompletion.Kind.PAUSE && c.missedBefore() == 0,
                            "round " + round + ": " + c);
                    checked++;
                }
            }
            heard.clear();
        }
        broadcaster.removeCompletionListener(listener);
        check(checked == 2 * rounds, checked + " completions published in " + rounds
                + " rounds of 2 while the publisher was held");
        TestSupport.print("held publisher: " + checked + " of " + (2 * rounds) + " completions"
                + " recorded while the publisher was held were published, none missed");
    }

    /**
     * The black-box half: back-to-back System.gc() with many waiters and a listener. A finish that
     * came while the recorder was out of its wait is not published; the next event must then count
     * it as missed. Nothing is waited for between the calls.
     */
    private static void checkBackToBack(GCCompletionBroadcaster broadcaster, int calls,
            int waiterCount) {
        final ConcurrentLinkedQueue<GCCompletion> heard = new ConcurrentLinkedQueue<>();
        broadcaster.addCompletionListener(heard::add);
        final AtomicInteger failures = new AtomicInteger();
        final AtomicLong wakeUps = new AtomicLong();
        List<Thread> waiters = new ArrayList<>();
        for (int i = 0; i < waiterCount; i++) {
            waiters.add(TestSupport.startThread("awaiter-" + i, () -> {
                long last = 0;
                try {
                    while (true) {
                        GCCompletion c = broadcaster.awaitCompletion();
                        if (c.sequence() <= last) {
                            failures.incrementAndGet();
                        }
                        last = c.sequence();
                        wakeUps.incrementAndGet();
                    }
                } catch (InterruptedException e) {
                    failures.incrementAndGet();
                }
            }));
        }
        TestSupport.awaitCondition("all awaiters parked", 60, () -> allParked(waiters));
        // A quiet point to count from: the engine waiting, the listener given every event
        // published so far (its thread may still be delivering one when the engine waits
        // again), and no collection meanwhile; a young collection of the VM's own can come at
        // any moment while a thousand awaiters start. Events up to it are left out below.
        long witnessBefore;
        long publishedBefore;
        do {
            awaitEngineWaiting(30);
            witnessBefore = GcWitness.finishedCollections();
            publishedBefore = broadcaster.completions();
            final long upTo = publishedBefore;
            TestSupport.awaitCondition("the listener given every event so far", 30,
                    () -> newest(heard) >= upTo);
        } while (GcWitness.finishedCollections() != witnessBefore
                || broadcaster.completions() != publishedBefore);
        final long from = publishedBefore;
        for (int i = 0; i < calls; i++) {
            System.gc();
        }
        // One more, once the recorder is certainly waiting: it reports whatever the last calls
        // left unpublished.
        final long afterBurst = GcWitness.finishedCollections();
        TestSupport.awaitCondition("the awaiters parked again", 60, () -> allParked(waiters));
        awaitEngineWaiting(30);
        System.gc();
        final long witnessed = GcWitness.finishedCollections() - witnessBefore;
        TestSupport.awaitCondition("the final collection published", 30, () -> {
            long published = 0;
            long missed = 0;
            for (GCCompletion c : heard) {
                if (c.sequence() > from) {
                    published++;
                    missed += c.missedBefore();
                }
            }
            return published + missed >= witnessed;
        });
        long published = 0;
        long missed = 0;
        long previous = publishedBefore;
        for (GCCompletion c : heard) {
            if (c.sequence() <= from) {
                continue;
            }
            check(c.sequence() == previous + 1, "listener's events out of order at " + c);
            previous = c.sequence();
            published++;
            missed += c.missedBefore();
        }
        check(failures.get() == 0, failures.get() + " awaiters got a completion twice or threw");
        check(published + missed == witnessed, "the witness counted " + witnessed
                + " finishes; published " + published + " and counted missed " + missed);
        TestSupport.print(String.format(Locale.ROOT, "back to back: %d System.gc() calls and 1"
                + " more, %d awaiters: the witness counted %d finishes (%d in the burst), %d"
                + " published (%.1f %%), %d counted missed, none unaccounted; %d wake-ups",
                calls, waiterCount, witnessed, afterBurst - witnessBefore, published,
                100.0 * published / witnessed, missed, wakeUps.get()));
    }

    private static long newest(Iterable<GCCompletion> events) {
        long newest = 0;
        for (GCCompletion c : events) {
            newest = Math.max(newest, c.sequence());
        }
        return newest;
    }

    private static void checkNoAllocation(GCCompletionBroadcaster broadcaster, int rounds) {
        check(THREADS.isThreadAllocatedMemorySupported(), "no allocation figures on this VM");
        THREADS.setThreadAllocatedMemoryEnabled(true);
        final String[] forms = {"awaitNext()", "awaitNext(60 s)", "awaitCompletion()",
            "awaitCompletion(60 s)"};
        final AtomicLong[] returns = new AtomicLong[forms.length];
        final List<Thread> waiters = new ArrayList<>();
        for (int i = 0; i < forms.length; i++) {
            final int form = i;
            final AtomicLong count = new AtomicLong();
            returns[i] = count;
            waiters.add(TestSupport.startThread("waiter-" + i, () -> {
                try {
                    while (true) {
                        switch (form) {
                            case 0:
                                broadcaster.awaitNext();
                                break;
                            case 1:
                                broadcaster.awaitNext(60, TimeUnit.SECONDS);
                                break;
                            case 2:
                                broadcaster.awaitCompletion();
                                break;
                            default:
                                broadcaster.awaitCompletion(60, TimeUnit.SECONDS);
                                break;
                        }
                        count.incrementAndGet();
                    }
                } catch (Exception e) {
                    TestSupport.fail(forms[form] + " threw " + e);
                }
            }));
        }
        // bytes[w][r]: what waiter w had allocated when parked after r rounds.
        long[][] bytes = new long[forms.length][rounds + 1];
        for (int round = 0; round <= rounds; round++) {
            final long done = round;
            TestSupport.awaitCondition("every waiter parked after round " + round, 30, () -> {
                for (int i = 0; i < forms.length; i++) {
                    if (returns[i].get() != done || !parked(waiters.get(i))) {
                        return false;
                    }
                }
                return true;
            });
            awaitEngineWaiting(30);
            for (int i = 0; i < forms.length; i++) {
                bytes[i][round] = THREADS.getThreadAllocatedBytes(waiters.get(i).getId());
                check(bytes[i][round] >= 0, "no allocation figure for " + forms[i]);
            }
            if (round == rounds) {
                break;
            }
            long published = broadcaster.completions();
            System.gc();
            TestSupport.awaitCondition("round " + (round + 1) + " published", 30,
                    () -> broadcaster.completions() > published);
        }
        // The first round sets the thread up (its node, classes); two more leave the interpreter's
        // first paths behind.
        final int steady = 3;
        StringBuilder figures = new StringBuilder();
        for (int i = 0; i < forms.length; i++) {
            long first = bytes[i][0];
            long after = bytes[i][rounds] - bytes[i][steady];
            double perRound = after / (double) (rounds - steady);
            figures.append(String.format(Locale.ROOT, "%n  %s: %d bytes up to its first wait,"
                    + " then %d bytes over %d rounds (%.2f per round)", forms[i], first, after,
                    rounds - steady, perRound));
            check(after == 0, forms[i] + " allocated " + after + " bytes over rounds " + steady
                    + ".." + rounds + ": " + figures);
        }
        TestSupport.print("allocation per wait, " + rounds + " rounds:" + figures);
    }

    private static long getLong(Field field, Object owner) {
        try {
            return field.getLong(owner);
        } catch (IllegalAccessException e) {
            throw new IllegalStateException(e);
        }
    }

    private static Object engine(GCCompletionBroadcaster broadcaster) throws Exception {
        Field running = GCCompletionBroadcaster.class.getDeclaredField("running");
        running.setAccessible(true);
        Object engine = running.get(broadcaster);
        check(engine != null, "no engine running");
        return engine;
    }

    private static boolean parked(Thread thread) {
        Thread.State state = thread.getState();
        return state == Thread.State.WAITING || state == Thread.State.TIMED_WAITING;
    }

    private static boolean allParked(List<Thread> threads) {
        for (Thread thread : threads) {
            if (!parked(thread)) {
                return false;
            }
        }
        return true;
    }

    /** The live thread of that name, or null. */
    static Thread thread(String name) {
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().equals(name) && t.isAlive()) {
                return t;
            }
        }
        return null;
    }

    /**
     * Waits until both of the engine's threads are inside the library's wait: the recorder ready
     * for the next completion, the publisher with everything recorded published.
     */
    static void awaitEngineWaiting(long seconds) {
        TestSupport.awaitCondition("the engine's two threads inside waitForGCCompletion", seconds,
                () -> {
                    Thread recorder = thread("kestrom-gc-broadcaster");
                    Thread publisher = thread("kestrom-gc-publisher");
                    return recorder != null && publisher != null
                            && TestSupport.inNativeWait(recorder)
                            && TestSupport.inNativeWait(publisher);
                });
    }

    private static String sequences(List<GCCompletion> events) {
        StringBuilder text = new StringBuilder("#");
        synchronized (events) {
            for (int i = 0; i < events.size(); i++) {
                text.append(i == 0 ? "" : ",").append(events.get(i).sequence());
            }
        }
        return text.toString();
    }
}
