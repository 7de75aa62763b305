package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;

import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.LongConsumer;

/**
 * Listeners that misbehave cannot stop GCCompletionBroadcaster's broadcasts:
 * <ul>
 *   <li>while a listener blocks (on a latch), threads looping on awaitNext() are still woken by
 *       each of the next completions;</li>
 *   <li>awaitNext() called from a listener throws IllegalStateException whose message says why,
 *       at once, instead of waiting for a completion its own thread must deliver;</li>
 *   <li>a listener that throws is reported on standard error, in one line that says the
 *       broadcasts go on (the launcher checks the line, and that no line reads as a thread's
 *       death), and the listeners after it and the waiters are still served.</li>
 * </ul>
 *
 * <p>Its ctest cases (tests/jvm/CMakeLists.txt), each once per JDK (.jdk17, ...):
 * <ul>
 *   <li>jvm.broadcaster.listener_misuse</li>
 * </ul>
 */
public final class ListenerCheck {

    private static final int LOOPING_WAITERS = 3;
    private static final int ROUNDS = 3;

    public static void main(String[] args) throws Exception {
        TestSupport.startDeadline("ListenerCheck", 90);
        GCCompletionBroadcaster broadcaster = GCCompletionBroadcaster.get();
        checkBlockingListener(broadcaster);
        checkAwaitFromListener(broadcaster);
        checkThrowingListener(broadcaster);
        TestSupport.pass("ListenerCheck");
    }

    private static void checkBlockingListener(GCCompletionBroadcaster broadcaster) {
        final CountDownLatch entered = new CountDownLatch(1);
        final CountDownLatch release = new CountDownLatch(1);
        LongConsumer blocking = figure -> {
            entered.countDown();
            try {
                release.await();
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        };
        broadcaster.addListener(blocking);
        TestSupport.collectUntil(entered, 2000, 30);

        final AtomicInteger failures = new AtomicInteger();
        final CountDownLatch done = new CountDownLatch(LOOPING_WAITERS);
        List<Thread> waiters = new ArrayList<>();
        for (int i = 0; i < LOOPING_WAITERS; i++) {
            waiters.add(TestSupport.startThread("looping-awaiter-" + i, () -> {
                try {
                    for (int round = 0; round < ROUNDS; round++) {
                        broadcaster.awaitNext();
                    }
                } catch (Throwable e) {
                    failures.incrementAndGet();
                    e.printStackTrace();
                }
                done.countDown();
            }));
        }
        int calls = TestSupport.collectUntil(done, 500, 30);
        check(failures.get() == 0, failures.get() + " looping awaiters threw");
        check(entered.getCount() == 0 && release.getCount() == 1, "the listener is not blocked");
        TestSupport.print("blocking listener: " + LOOPING_WAITERS + " threads each woken " + ROUNDS
                + " times meanwhile, in " + calls + " System.gc() calls");
        release.countDown();
        broadcaster.removeListener(blocking);
    }

    private static void checkAwaitFromListener(GCCompletionBroadcaster broadcaster) {
        final AtomicReference<Object> outcome = new AtomicReference<>();
        final CountDownLatch called = new CountDownLatch(1);
        LongConsumer waiting = figure -> {
            if (called.getCount() == 0) {
                return;
            }
            try {
                outcome.set(broadcaster.awaitNext(2, TimeUnit.SECONDS));
            } catch (Throwable e) {
                outcome.set(e);
            }
            called.countDown();
        };
        broadcaster.addListener(waiting);
        TestSupport.collectUntil(called, 3000, 30);
        broadcaster.removeListener(waiting);
        Object result = outcome.get();
        check(result instanceof IllegalStateException,
                "awaitNext() from a listener ended with " + result + ", expected an"
                        + " IllegalStateException");
        String message = String.valueOf(((Throwable) result).getMessage());
        check(message.contains("listener"), "its message does not say why: " + message);
        TestSupport.print("awaitNext() from a listener: IllegalStateException: " + message);
    }

    private static void checkThrowingListener(GCCompletionBroadcaster broadcaster) {
        final AtomicLong thrown = new AtomicLong();
        LongConsumer throwing = new LongConsumer() {
            @Override
            public void accept(long figure) {
                thrown.incrementAndGet();
                throw new IllegalArgumentException("deliberate listener failure");
            }

            @Override
            public String toString() {
                return "the throwing test listener";
            }
        };
        final AtomicLong after = new AtomicLong();
        broadcaster.addListener(throwing);
        broadcaster.addListener(figure -> after.incrementAndGet());
        TestSupport.collectUntil("two completions reach the listener after the throwing one",
                () -> after.get() >= 2);
        check(thrown.get() >= 2, "the throwing listener was called " + thrown.get() + " times");

        final CountDownLatch woken = new CountDownLatch(1);
        TestSupport.startThread("awaiter-after-throws", () -> {
            try {
                broadcaster.awaitNext();
                woken.countDown();
            } catch (Throwable e) {
                e.printStackTrace();
            }
        });
        TestSupport.collectUntil(woken, 2000, 30);
        broadcaster.removeListener(throwing);
        TestSupport.print("throwing listener: called " + thrown.get() + " times; the next"
                + " listener called " + after.get() + " times, a waiter woken afterwards");
    }
}
