package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import com.orvik.nusk.pelq.kestrom.GCCompletion;
import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;

import java.io.ByteArrayOutputStream;
import java.io.OutputStream;
import java.io.PrintStream;
import java.lang.reflect.Field;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.Consumer;
import java.util.function.Predicate;

/**
 * The engine's races, each made certain by holding a thread inside its window (the library's
 * package-private TestWindows hook) while another acts:
 *
 * <ul>
 *   <li>{@code round-closed}: a waiter that joins while the publisher is just past closing a
 *       round lands in the next round and is woken by the next collection;</li>
 *   <li>{@code interrupt-selected}: a waiter interrupted, and selected before it could cancel,
 *       returns the event with its interrupt status still set;</li>
 *   <li>{@code publisher-check}: a completion recorded while the publisher is on its way into its
 *       wait is published at once, not held until the next collection;</li>
 *   <li>{@code stop}: the engine's stop() ends both of its threads with no collection;</li>
 *   <li>{@code listener-errors}: listeners that throw an AssertionError, or overflow the stack,
 *       hold nobody up: the next listener gets every event, and each throw is one line on
 *       standard error, the stack trace following only the first;</li>
 *   <li>{@code listener-backlog}: a listener held on one event while 4,097 more are handed to
 *       its queue (directly, through the dispatch's offer()) loses the oldest one only, with one
 *       line, and gets the rest in order once let go; a wake-ahead's look queued meanwhile is
 *       dropped first, with no line, and does not stay counted as queued.</li>
 * </ul>
 */
public final class RoundsCheck {

    private static final String PUBLISHER = "kestrom-gc-publisher";

    private RoundsCheck() {
    }

    public static void main(String[] args) throws Exception {
        String mode = args.length > 0 ? args[0] : "";
        TestSupport.startDeadline("RoundsCheck " + mode, 120);
        GCCompletionBroadcaster broadcaster = GCCompletionBroadcaster.get();
        switch (mode) {
            case "round-closed":
                checkRoundClosed(broadcaster);
                break;
            case "interrupt-selected":
                checkInterruptSelected(broadcaster);
                break;
            case "publisher-check":
                checkPublisherCheck(broadcaster);
                break;
            case "stop":
                checkStop(broadcaster);
                break;
            case "listener-errors":
                checkListenerErrors(broadcaster);
                break;
            case "listener-backlog":
                checkListenerBacklog(broadcaster);
                break;
            default:
                TestSupport.fail("unknown mode '" + mode + "'");
        }
        TestSupport.pass("RoundsCheck " + mode);
    }

    private static void checkRoundClosed(GCCompletionBroadcaster broadcaster) {
        Window window = Window.install();
        // A listener keeps the engine running whoever waits; a first waiter fills the round.
        broadcaster.addCompletionListener(c -> { });
        final AtomicReference<GCCompletion> first = new AtomicReference<>();
        Thread firstWaiter = startWaiter("first-waiter", broadcaster, first);
        TestSupport.awaitCondition("the first waiter in its wait", 30,
                () -> inRoundsWait(firstWaiter));
        EngineCheck.awaitEngineWaiting(30);
        window.arm("round-closed", named(PUBLISHER));
        System.gc();
        window.awaitHeld(30);
        final AtomicReference<GCCompletion> late = new AtomicReference<>();
        Thread lateWaiter = startWaiter("late-waiter", broadcaster, late);
        TestSupport.awaitCondition("the late waiter in its wait", 30,
                () -> inRoundsWait(lateWaiter));
        window.release();
        TestSupport.awaitCondition("the first waiter woken by the collection", 30,
                () -> first.get() != null);
        TestSupport.collectUntil("the waiter that joined as the round closed is woken",
                () -> late.get() != null);
        check(late.get().sequence() > first.get().sequence(), "the late waiter got #"
                + late.get().sequence() + ", the first #" + first.get().sequence());
        TestSupport.print("round closed: the first waiter woken by #" + first.get().sequence()
                + ", the one that joined meanwhile by #" + late.get().sequence());
    }

    private static void checkInterruptSelected(GCCompletionBroadcaster broadcaster) {
        Window window = Window.install();
        broadcaster.addCompletionListener(c -> { });
        final AtomicReference<String> outcome = new AtomicReference<>();
        Thread waiter = TestSupport.startThread("interrupted-waiter", () -> {
            try {
                GCCompletion c = broadcaster.awaitCompletion();
                outcome.set("returned #" + c.sequence() + " with the interrupt status "
                        + (Thread.currentThread().isInterrupted() ? "set" : "cleared"));
            } catch (InterruptedException e) {
                outcome.set("threw InterruptedException");
            }
        });
        TestSupport.awaitCondition("the waiter in its wait", 30, () -> inRoundsWait(waiter));
        EngineCheck.awaitEngineWaiting(30);
        window.arm("waiter-interrupted", t -> t == waiter);
        waiter.interrupt();
        window.awaitHeld(30);
        final long published = broadcaster.completions();
        System.gc();
        // Once the publisher has published and is back in its wait, its wake-up has selected
        // the one waiter, which is still held before it could cancel.
        TestSupport.awaitCondition("the collection published", 30,
                () -> broadcaster.completions() > published);
        EngineCheck.awaitEngineWaiting(30);
        check(outcome.get() == null, "the held waiter left its wait: " + outcome.get());
        window.release();
        TestSupport.awaitCondition("the waiter back from its wait", 30,
                () -> outcome.get() != null);
        check(outcome.get().endsWith("interrupt status set"),
                "interrupted as it was selected, the waiter " + outcome.get());
        TestSupport.print("interrupt as the waiter was selected: it " + outcome.get());
    }

    private static void checkPublisherCheck(GCCompletionBroadcaster broadcaster)
            throws Exception {
        Window window = Window.install();
        final AtomicLong heard = new AtomicLong();
        broadcaster.addCompletionListener(c -> heard.incrementAndGet());
        EngineCheck.awaitEngineWaiting(30);
        Object engine = engine(broadcaster);
        Field recordedField = engine.getClass().getDeclaredField("recorded");
        recordedField.setAccessible(true);
        final long recordedBefore = recordedField.getLong(engine);
        final long publishedBefore = broadcaster.completions();
        // The first collection is published; the publisher is then held on its way to its wait.
        // (It may pass the window before that too, if the recorder is slow to count.)
        window.arm("publisher-before-wait", t -> t.getName().equals(PUBLISHER)
                && broadcaster.completions() > publishedBefore);
        System.gc();
        window.awaitHeld(30);
        check(broadcaster.completions() == publishedBefore + 1, "published "
                + (broadcaster.completions() - publishedBefore) + " before the hold, not 1");
        // The second is recorded meanwhile, and the recorder is back in its wait: nothing but the
        // publisher's own last look can find it now.
        System.gc();
        final long collections = TestSupport.collectionCount();
        TestSupport.awaitCondition("the recorder counting the second and back in its wait", 30,
                () -> getLong(recordedField, engine) == recordedBefore + 2
                        && TestSupport.inNativeWait(EngineCheck.thread("kestrom-gc-broadcaster")));
        window.release();
        TestSupport.awaitCondition("the second collection published with no further one", 30,
                () -> broadcaster.completions() == publishedBefore + 2);
        check(TestSupport.collectionCount() == collections,
                "a collection came meanwhile; the check proves nothing");
        TestSupport.print("publisher's last look: the completion recorded while it was on its"
                + " way into its wait published with no further collection");
    }

    private static void checkStop(GCCompletionBroadcaster broadcaster) throws Exception {
        broadcaster.addCompletionListener(c -> { });
        EngineCheck.awaitEngineWaiting(30);
        Object engine = engine(broadcaster);
        Method stop = engine.getClass().getDeclaredMethod("stop");
        stop.setAccessible(true);
        // Polled without allocating, so that the polling itself brings no collection.
        final Thread recorder = EngineCheck.thread("kestrom-gc-broadcaster");
        final Thread publisher = EngineCheck.thread(PUBLISHER);
        check(recorder != null && publisher != null, "no engine threads");
        final long collections = TestSupport.collectionCount();
        stop.invoke(engine);
        final AtomicLong collectionsWhenEnded = new AtomicLong(-1);
        TestSupport.awaitCondition("both engine threads ended after stop()", 30, () -> {
            if (recorder.isAlive() || publisher.isAlive()) {
                return false;
            }
            collectionsWhenEnded.set(TestSupport.collectionCount());
            return true;
        });
        check(collectionsWhenEnded.get() == collections,
                "a collection came before the threads ended; the check proves nothing");
        TestSupport.print("stop(): both engine threads ended with no collection");
    }

    /** The listener errors, each in its turn: what it throws, and how. */
    private static void checkListenerErrors(GCCompletionBroadcaster broadcaster) {
        String[][] cases = {
            {"assertion", "java.lang.AssertionError: deliberate listener assertion"},
            {"stack overflow", "java.lang.StackOverflowError"},
        };
        PrintStream realErr = System.err;
        Capture captured = new Capture(realErr);
        StringBuilder report = new StringBuilder();
        for (final String[] c : cases) {
            final AtomicLong thrown = new AtomicLong();
            final AtomicLong after = new AtomicLong();
            final String name = "the " + c[0] + " listener";
            Consumer<GCCompletion> throwing = new Consumer<GCCompletion>() {
                @Override
                public void accept(GCCompletion event) {
                    thrown.incrementAndGet();
                    if (c[0].equals("assertion")) {
                        throw new AssertionError("deliberate listener assertion");
                    }
                    recurse(0);
                }

                @Override
                public String toString() {
                    return name;
                }
            };
            Consumer<GCCompletion> next = event -> after.incrementAndGet();
            final String line = "kestrom: a GCCompletionBroadcaster listener (" + name
                    + ") threw " + c[1] + "; the broadcasts go on";
            // Throws and lines counted at one moment (throws first): a delivery still on its way
            // after the removal may add one more of each.
            final long[] counted = new long[2];
            captured.reset();
            System.setErr(new PrintStream(captured, true));
            try {
                broadcaster.addCompletionListener(throwing);
                broadcaster.addCompletionListener(next);
                TestSupport.collectUntil("three events reach the listener after " + name,
                        () -> after.get() >= 3);
                broadcaster.removeCompletionListener(throwing);
                broadcaster.removeCompletionListener(next);
                TestSupport.awaitCondition("every throw of " + name + " reported", 30, () -> {
                    counted[0] = thrown.get();
                    counted[1] = count(captured, line);
                    return counted[1] >= counted[0];
                });
            } finally {
                System.setErr(realErr);
            }
            String text = captured.toString();
            long traces = count(captured, c[1]);
            check(counted[0] >= 3 && counted[1] == counted[0], name + " threw " + counted[0]
                    + " times and was reported " + counted[1] + " times:\n" + text);
            check(traces == 1 && text.contains("\tat "), name + "'s stack trace printed "
                    + traces + " times, not once:\n" + text);
            report.append(String.format("%n  %s: threw %d times, %d lines, one stack trace; the"
                    + " next listener called %d times", name, counted[0], counted[1],
                    after.get()));
        }
        TestSupport.print("listener errors:" + report);
    }

    private static void checkListenerBacklog(GCCompletionBroadcaster broadcaster)
            throws Exception {
        // Three real events to hand over again: the first, then the second many times, the third.
        final List<GCCompletion> seen = Collections.synchronizedList(new ArrayList<>());
        Consumer<GCCompletion> recorder = seen::add;
        broadcaster.addCompletionListener(recorder);
        TestSupport.collectUntil("three events", () -> seen.size() >= 3);
        broadcaster.removeCompletionListener(recorder);
        final GCCompletion first = seen.get(0);
        final GCCompletion middle = seen.get(1);
        final GCCompletion last = seen.get(2);
        final CountDownLatch holding = new CountDownLatch(1);
        final CountDownLatch release = new CountDownLatch(1);
        final List<GCCompletion> got = Collections.synchronizedList(new ArrayList<>());
        Consumer<GCCompletion> slow = c -> {
            got.add(c);
            if (c == first) {
                holding.countDown();
                try {
                    release.await();
                } catch (InterruptedException e) {
                    TestSupport.fail("the held listener was interrupted");
                }
            }
        };
        Field dispatchField = GCCompletionBroadcaster.class.getDeclaredField("listeners");
        dispatchField.setAccessible(true);
        Object dispatch = dispatchField.get(broadcaster);
        Method offer = dispatch.getClass().getDeclaredMethod("offer", GCCompletion.class);
        offer.setAccessible(true);
        Method wakeAhead = dispatch.getClass().getDeclaredMethod("wakeAhead");
        wakeAhead.setAccessible(true);
        Field looking = dispatch.getClass().getDeclaredField("lookingAhead");
        looking.setAccessible(true);
        Field maxField = dispatch.getClass().getDeclaredField("MAX_QUEUED");
        maxField.setAccessible(true);
        final int max = maxField.getInt(null);
        final String line = "kestrom: GCCompletionBroadcaster listeners are more than " + max
                + " completions behind; the oldest are dropped";
        PrintStream realErr = System.err;
        Capture captured = new Capture(realErr);
        System.setErr(new PrintStream(captured, true));
        final long collections = TestSupport.collectionCount();
        try {
            broadcaster.addCompletionListener(slow);
            // Nothing is collected meanwhile, so this thread is the only one that offers.
            offer.invoke(dispatch, first);
            check(holding.await(30, TimeUnit.SECONDS), "the listener never got the first event");
            // A wake-ahead while the listener is held queues a look, which the full queue drops
            // first: that is no lost event, and the next wake-ahead may queue a look again.
            wakeAhead.invoke(dispatch);
            for (int i = 0; i < max; i++) {
                offer.invoke(dispatch, middle);
            }
            offer.invoke(dispatch, last);
            release.countDown();
            TestSupport.awaitCondition("the listener given the last event", 30,
                    () -> got.size() > 1 && got.get(got.size() - 1) == last);
        } finally {
            System.setErr(realErr);
        }
        check(TestSupport.collectionCount() == collections,
                "a collection came meanwhile and offered an event of its own");
        int middles = 0;
        synchronized (got) {
            for (int i = 1; i < got.size() - 1; i++) {
                check(got.get(i) == middle, "event " + i + " after the held one is not the"
                        + " second event handed over");
                middles++;
            }
        }
        check(middles == max - 1, "the listener got the second event " + middles
                + " times; handed over " + max + " times into a queue of " + max
                + ", with one more behind them, it should get it " + (max - 1) + " times");
        check(count(captured, line) == 1, "not one line for the dropped event:\n" + captured);
        check(!looking.getBoolean(dispatch), "the dropped look still counts as queued: the"
                + " listeners' thread would never be woken ahead again");
        TestSupport.print("listener backlog: held on one event while " + (max + 1) + " more"
                + " were queued, the listener lost the oldest, with one line, and got the other "
                + max + " in order");
    }

    private static int recurse(int depth) {
        return recurse(depth + 1) + 1;
    }

    // Lines that are exactly this text.
    private static long count(Capture captured, String line) {
        long n = 0;
        for (String l : captured.toString().split("\r?\n")) {
            if (l.equals(line)) {
                n++;
            }
        }
        return n;
    }

    private static Thread startWaiter(String name, GCCompletionBroadcaster broadcaster,
            AtomicReference<GCCompletion> got) {
        return TestSupport.startThread(name, () -> {
            try {
                got.set(broadcaster.awaitCompletion());
            } catch (InterruptedException e) {
                TestSupport.fail(name + " was interrupted");
            }
        });
    }

    // Parked inside the rounds' wait, so certainly joined a round.
    private static boolean inRoundsWait(Thread thread) {
        return TestSupport.parkedIn(thread, ".WaiterRounds", "await", false);
    }

    private static Predicate<Thread> named(String name) {
        return t -> t.getName().equals(name);
    }

    private static Object engine(GCCompletionBroadcaster broadcaster) throws Exception {
        Field running = GCCompletionBroadcaster.class.getDeclaredField("running");
        running.setAccessible(true);
        Object engine = running.get(broadcaster);
        check(engine != null, "no engine running");
        return engine;
    }

    private static long getLong(Field field, Object owner) {
        try {
            return field.getLong(owner);
        } catch (IllegalAccessException e) {
            throw new IllegalStateException(e);
        }
    }

    /** Standard error while listeners report: kept, except a failure of this test's own. */
    static final class Capture extends OutputStream {
        private final ByteArrayOutputStream all = new ByteArrayOutputStream();
        private final PrintStream real;

        Capture(PrintStream real) {
            this.real = real;
        }

        @Override
        public synchronized void write(int b) {
            all.write(b);
        }

        @Override
        public synchronized void write(byte[] b, int off, int len) {
            all.write(b, off, len);
            if (new String(b, off, len, StandardCharsets.UTF_8).startsWith("FAIL: ")) {
                real.write(b, off, len);
                real.println();
            }
        }

        synchronized void reset() {
            all.reset();
        }

        @Override
        public synchronized String toString() {
            return new String(all.toByteArray(), StandardCharsets.UTF_8);
        }
    }

    /**
     * The hook: holds the first thread that reaches the armed window, until released. An
     * interrupt that comes while it is held is kept for the thread, not lost.
     */
    static final class Window implements Consumer<String> {
        private volatile String armed;
        private volatile Predicate<Thread> on;
        private volatile CountDownLatch held = new CountDownLatch(1);
        private volatile CountDownLatch released = new CountDownLatch(1);

        static Window install() {
            Window window = new Window();
            try {
                Class<?> windows = Class.forName("com.orvik.nusk.pelq.kestrom.TestWindows");
                Field hook = windows.getDeclaredField("hook");
                hook.setAccessible(true);
                hook.set(null, window);
            } catch (ReflectiveOperationException e) {
                TestSupport.fail("no test windows in the library: " + e);
            }
            return window;
        }

        synchronized void arm(String window, Predicate<Thread> thread) {
            held = new CountDownLatch(1);
            released = new CountDownLatch(1);
            on = thread;
            armed = window;
        }

        void awaitHeld(long seconds) {
            final CountDownLatch h = held;
            TestSupport.awaitCondition("a thread held at window " + armed, seconds,
                    () -> h.getCount() == 0);
        }

        void release() {
            released.countDown();
        }

        @Override
        public void accept(String window) {
            if (!window.equals(armed) || !on.test(Thread.currentThread())) {
                return;
            }
            CountDownLatch r;
            synchronized (this) {
                if (!window.equals(armed)) {
                    return;
                }
                armed = null;
                r = released;
                held.countDown();
            }
            boolean interrupted = false;
            while (true) {
                try {
                    if (r.await(60, TimeUnit.SECONDS)) {
                        break;
                    }
                    TestSupport.fail("a thread held at window " + window + " for 60 s");
                } catch (InterruptedException e) {
                    interrupted = true;
                }
            }
            if (interrupted) {
                Thread.currentThread().interrupt();
            }
        }
    }
}
