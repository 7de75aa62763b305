package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import com.orvik.nusk.pelq.kestrom.GCCompletion;
import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Consumer;

/**
 * The waiters the publisher wakes ahead of an event, while it still describes the pause:
 *
 * <ul>
 *   <li>{@code parks-again}: a wake-ahead reaches the top waiters, not only the one the
 *       publisher unparks; woken ahead with no event following, they park again and none
 *       returns; the next collection then gives every waiter the same event, newer than their
 *       wait;</li>
 *   <li>{@code leaves}: a waiter woken ahead over and over still leaves its wait the way it was
 *       asked to, by its time-out or by an interrupt;</li>
 *   <li>{@code wired}: the publisher's own wake-up at a collection wakes a waiter ahead;</li>
 *   <li>{@code listeners}: the listeners' thread is woken ahead too, by the publisher when nobody
 *       waits and by a waiter woken ahead when somebody does; it goes back to its queue when no
 *       event follows, and the listener is then told of every collection once, in order.</li>
 * </ul>
 *
 * <p>Wake-aheads are the broadcaster's package-private {@code wakeAhead()}, called by reflection;
 * a waiter's look is seen through the library's TestWindows hook, which here only notes the
 * thread and never holds it.
 */
public final class WakeAheadCheck {

    private static final String LOOK = "waiter-ahead";
    private static final String LISTENERS_LOOK = "listeners-ahead";
    // Times the listeners' thread was seen looking for its event after a wake-ahead.
    private static final java.util.concurrent.atomic.AtomicInteger LISTENERS_LOOKED =
            new java.util.concurrent.atomic.AtomicInteger();
    // Threads seen looking for their selection after a wake-ahead.
    private static final Set<Thread> LOOKED = ConcurrentHashMap.newKeySet();

    private WakeAheadCheck() {
    }

    public static void main(String[] args) throws Exception {
        String mode = args.length > 0 ? args[0] : "";
        TestSupport.startDeadline("WakeAheadCheck " + mode, 150);
        GCCompletionBroadcaster broadcaster = GCCompletionBroadcaster.get();
        installHook();
        // A listener keeps the engine running whoever waits.
        broadcaster.addCompletionListener(c -> { });
        switch (mode) {
            case "parks-again":
                checkParksAgain(broadcaster, 12);
                break;
            case "leaves":
                checkLeaves(broadcaster);
                break;
            case "wired":
                checkWired(broadcaster);
                break;
            case "listeners":
                checkListeners(broadcaster);
                break;
            default:
                TestSupport.fail("unknown mode '" + mode + "'");
        }
        TestSupport.pass("WakeAheadCheck " + mode);
    }

    private static void checkParksAgain(GCCompletionBroadcaster broadcaster, int count)
            throws Exception {
        Method wakeAhead = wakeAhead();
        final long before = broadcaster.completions();
        final List<AtomicReference<Object>> got = new ArrayList<>();
        final List<Thread> waiters = new ArrayList<>();
        for (int i = 0; i < count; i++) {
            final AtomicReference<Object> mine = new AtomicReference<>();
            got.add(mine);
            waiters.add(TestSupport.startThread("waiter-" + i, () -> {
                try {
                    mine.set(broadcaster.awaitCompletion());
                } catch (Throwable t) {
                    mine.set(t);
                }
            }));
        }
        TestSupport.awaitCondition("every waiter in its wait", 30, () -> allInRoundsWait(waiters));
        EngineCheck.awaitEngineWaiting(30);
        // Wake-aheads with no collection, until as many waiters as a wake-ahead reaches have
        // been seen looking (a loaded machine may run a woken waiter only after its look is
        // over; the publisher unparks one, that one the rest): after each, every waiter must be
        // parked again, and none may have returned.
        final int reach = Math.min(count, ahead());
        long collections = TestSupport.collectionCount();
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
        int wakeAheads = 0;
        while (looked(waiters) < reach) {
            check(System.nanoTime() - end < 0, looked(waiters) + " of the " + reach + " waiters"
                    + " a wake-ahead reaches seen looking after " + wakeAheads + " wake-aheads");
            wakeAhead.invoke(broadcaster);
            wakeAheads++;
            TestSupport.awaitCondition("every waiter parked again after wake-ahead "
                    + wakeAheads, 30, () -> allInRoundsWait(waiters) || anyReturned(got));
            for (int i = 0; i < count; i++) {
                check(got.get(i).get() == null, "waiter " + i + " returned with no collection,"
                        + " woken ahead: " + got.get(i).get());
            }
        }
        check(TestSupport.collectionCount() == collections && broadcaster.completions() == before,
                "a collection came meanwhile; the check proves nothing");
        TestSupport.collectUntil("every waiter given an event", () -> {
            for (AtomicReference<Object> g : got) {
                if (g.get() == null) {
                    return false;
                }
            }
            return true;
        });
        Object first = got.get(0).get();
        for (int i = 0; i < count; i++) {
            Object g = got.get(i).get();
            check(g instanceof GCCompletion, "waiter " + i + " ended with " + g);
            check(g == first, "waiter " + i + " got #" + ((GCCompletion) g).sequence()
                    + ", waiter 0 #" + ((GCCompletion) first).sequence());
        }
        check(((GCCompletion) first).sequence() > before, "the waiters got #"
                + ((GCCompletion) first).sequence() + ", published before their waits");
        TestSupport.print("parks again: " + count + " waiters woken ahead " + wakeAheads
                + " times parked again, then all got #" + ((GCCompletion) first).sequence()
                + ", " + reach + " of them seen looking");
    }

    /** How the waiter is asked to leave, while it is woken ahead over and over. */
    private enum Leave { TIMEOUT, INTERRUPT }

    private static void checkLeaves(GCCompletionBroadcaster broadcaster) throws Exception {
        // Through a method handle: the hammer must not allocate, or it brings collections.
        final MethodHandle wakeAhead = MethodHandles.lookup().unreflect(wakeAhead());
        StringBuilder report = new StringBuilder();
        for (final Leave leave : Leave.values()) {
            LOOKED.clear();
            final long collections = TestSupport.collectionCount();
            final AtomicReference<String> outcome = new AtomicReference<>();
            Thread waiter = TestSupport.startThread("leaving-" + leave, () -> {
                try {
                    GCCompletion c = leave == Leave.TIMEOUT
                            ? broadcaster.awaitCompletion(2, TimeUnit.SECONDS)
                            : broadcaster.awaitCompletion();
                    outcome.set("returned #" + c.sequence());
                } catch (TimeoutException e) {
                    outcome.set("timed out");
                } catch (InterruptedException e) {
                    outcome.set("interrupted");
                }
            });
            TestSupport.awaitCondition("the " + leave + " waiter in its wait", 30,
                    () -> inRoundsWait(waiter) || outcome.get() != null);
            // Woken ahead without pause while it waits: the look is always invited.
            final AtomicBoolean hammering = new AtomicBoolean(true);
            Thread hammer = TestSupport.startThread("wake-ahead-hammer", () -> {
                try {
                    while (hammering.get()) {
                        wakeAhead.invokeExact(broadcaster);
                    }
                } catch (Throwable e) {
                    TestSupport.fail("wakeAhead(): " + e);
                }
            });
            if (leave == Leave.INTERRUPT) {
                TestSupport.awaitCondition("the waiter seen looking", 30,
                        () -> LOOKED.contains(waiter) || outcome.get() != null);
                waiter.interrupt();
            }
            TestSupport.awaitCondition("the " + leave + " waiter back from its wait", 30,
                    () -> outcome.get() != null);
            hammering.set(false);
            hammer.join();
            if (TestSupport.collectionCount() != collections) {
                // A collection of the VM's own may have served the wait: nothing to judge.
                report.append(String.format("%n  %s: a collection came, not judged", leave));
                continue;
            }
            String expected = leave == Leave.TIMEOUT ? "timed out" : "interrupted";
            check(outcome.get().equals(expected), "woken ahead over and over, the " + leave
                    + " waiter " + outcome.get() + ", not " + expected);
            check(LOOKED.contains(waiter), "the " + leave + " waiter was never seen looking");
            report.append(String.format("%n  %s: %s", leave, expected));
        }
        TestSupport.print("leaves while woken ahead:" + report);
    }

    private static void checkWired(GCCompletionBroadcaster broadcaster) {
        final AtomicBoolean stop = new AtomicBoolean();
        final List<Thread> waiters = new ArrayList<>();
        for (int i = 0; i < 4; i++) {
            waiters.add(TestSupport.startThread("looping-waiter-" + i, () -> {
                try {
                    while (!stop.get()) {
                        broadcaster.awaitCompletion();
                    }
                } catch (InterruptedException e) {
                    // The end.
                }
            }));
        }
        TestSupport.awaitCondition("the waiters in their waits", 30,
                () -> allInRoundsWait(waiters));
        // Only the publisher wakes ahead here.
        TestSupport.collectUntil("a waiter woken ahead by the publisher at a collection",
                () -> looked(waiters) > 0);
        stop.set(true);
        TestSupport.print("wired: the publisher's wake-up at a collection woke a waiter ahead");
    }

    private static void checkListeners(GCCompletionBroadcaster broadcaster) throws Exception {
        final List<Long> told = java.util.Collections.synchronizedList(new ArrayList<Long>());
        broadcaster.addCompletionListener(c -> told.add(c.sequence()));
        TestSupport.collectUntil("the listeners' thread told of a collection",
                () -> !told.isEmpty() && listenersThread() != null);
        final Thread listenersThread = listenersThread();
        final Method wakeAhead = wakeAhead();
        // Nobody waits: the publisher's wake-ahead reaches the listeners' thread itself.
        for (int i = 1; i <= 10; i++) {
            final int before = LISTENERS_LOOKED.get();
            TestSupport.awaitCondition("the listeners' thread back in its queue", 30,
                    () -> inQueueWait(listenersThread));
            wakeAhead.invoke(broadcaster);
            TestSupport.awaitCondition("the listeners' thread looking, wake-ahead " + i, 30,
                    () -> LISTENERS_LOOKED.get() > before);
            TestSupport.awaitCondition("the listeners' thread back in its queue after a look"
                    + " with no event, wake-ahead " + i, 30, () -> inQueueWait(listenersThread));
        }
        // With a waiter, the waiter woken ahead starts the listeners' thread, not the publisher.
        final AtomicBoolean stop = new AtomicBoolean();
        final Thread waiter = TestSupport.startThread("looping-waiter", () -> {
            try {
                while (!stop.get()) {
                    broadcaster.awaitCompletion(30, TimeUnit.SECONDS);
                }
            } catch (InterruptedException | TimeoutException e) {
                // The end.
            }
        });
        TestSupport.awaitCondition("the waiter in its wait", 30, () -> inRoundsWait(waiter));
        final int before = LISTENERS_LOOKED.get();
        final long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(60);
        while (LISTENERS_LOOKED.get() == before) {
            check(System.nanoTime() - deadline < 0, "the listeners' thread never woken ahead"
                    + " through a waiter");
            TestSupport.awaitCondition("the waiter in its wait", 30, () -> inRoundsWait(waiter));
            wakeAhead.invoke(broadcaster);
            TestSupport.awaitCondition("the waiter back in its wait", 30,
                    () -> inRoundsWait(waiter) || LISTENERS_LOOKED.get() > before);
        }
        TestSupport.awaitCondition("the listeners' thread back in its queue after a waiter woke"
                + " it ahead", 30, () -> inQueueWait(listenersThread));
        stop.set(true);
        // Then every collection is told once, in order, however the looks went.
        final long last = told.get(told.size() - 1);
        TestSupport.collectUntil("two more collections told", () -> told.size() >= 2
                && told.get(told.size() - 1) >= last + 2);
        synchronized (told) {
            for (int i = 1; i < told.size(); i++) {
                check(told.get(i) == told.get(i - 1) + 1, "listener told " + told);
            }
        }
        waiter.interrupt();
        TestSupport.print("listeners: the listeners' thread woken ahead "
                + LISTENERS_LOOKED.get() + " times went back to its queue each time, and its"
                + " listener was told of every collection once, in order");
    }

    private static Thread listenersThread() {
        return EngineCheck.thread("kestrom-gc-listeners");
    }

    // Idle in the executor's queue: not looking.
    private static boolean inQueueWait(Thread thread) {
        return TestSupport.parkedIn(thread, ".ThreadPoolExecutor", "getTask", true);
    }

    private static Method wakeAhead() throws NoSuchMethodException {
        Method m = GCCompletionBroadcaster.class.getDeclaredMethod("wakeAhead");
        m.setAccessible(true);
        return m;
    }

    private static void installHook() throws ReflectiveOperationException {
        Class<?> windows = Class.forName("com.orvik.nusk.pelq.kestrom.TestWindows");
        Field hook = windows.getDeclaredField("hook");
        hook.setAccessible(true);
        Consumer<String> noter = window -> {
            if (LOOK.equals(window)) {
                LOOKED.add(Thread.currentThread());
            } else if (LISTENERS_LOOK.equals(window)) {
                LISTENERS_LOOKED.incrementAndGet();
            }
        };
        hook.set(null, noter);
        Field name = windows.getDeclaredField("WAITER_AHEAD");
        name.setAccessible(true);
        check(LOOK.equals(name.get(null)), "the look's window is named " + name.get(null));
    }

    private static int looked(List<Thread> threads) {
        int n = 0;
        for (Thread t : threads) {
            if (LOOKED.contains(t)) {
                n++;
            }
        }
        return n;
    }

    /** How many waiters one wake-ahead reaches on this machine. */
    private static int ahead() throws ReflectiveOperationException {
        Field f = Class.forName("com.orvik.nusk.pelq.kestrom.WaiterRounds")
                .getDeclaredField("AHEAD");
        f.setAccessible(true);
        return f.getInt(null);
    }

    private static boolean anyReturned(List<AtomicReference<Object>> got) {
        for (AtomicReference<Object> g : got) {
            if (g.get() != null) {
                return true;
            }
        }
        return false;
    }

    private static boolean allInRoundsWait(List<Thread> threads) {
        for (Thread t : threads) {
            if (!inRoundsWait(t)) {
                return false;
            }
        }
        return true;
    }

    // Parked inside the rounds' wait: not looking.
    private static boolean inRoundsWait(Thread thread) {
        return TestSupport.parkedIn(thread, ".WaiterRounds", "await", true);
    }
}
