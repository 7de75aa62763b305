package com.orvik.nusk.pelq.kestrom.jvmtest;

import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.ThreadInfo;
import java.lang.management.ThreadMXBean;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.function.BooleanSupplier;

/**
 * What the test programs share: a deadline that ends a hung program with a thread dump, checks that
 * end the program with a message on standard error, and two observations of the VM that the
 * library's own results cannot give: whether a thread is inside the native wait, and how many
 * collections the VM's management beans have counted.
 *
 * <p>Every program prints what it measured on standard output and "PASS <name>" as its last line;
 * any failed check prints "FAIL: ..." on standard error and exits with status 1.
 */
final class TestSupport {

    private static final ThreadMXBean THREADS = ManagementFactory.getThreadMXBean();
    private static final List<GarbageCollectorMXBean> COLLECTORS =
            ManagementFactory.getGarbageCollectorMXBeans();

    private TestSupport() {
    }

    /**
     * Ends the VM with status 3 and a dump of all threads if the program is still running after
     * {@code seconds}: a hung wait then fails with the evidence instead of running into the test's
     * time-out.
     */
    static void startDeadline(final String what, final long seconds) {
        Thread deadline = new Thread(() -> {
            long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
            long left;
            while ((left = end - System.nanoTime()) > 0) {
                try {
                    TimeUnit.NANOSECONDS.sleep(left);
                } catch (InterruptedException ignored) {
                    // Only the deadline ends this thread.
                }
            }
            StringBuilder dump = new StringBuilder();
            dump.append("FAIL: ").append(what).append(": not done after ").append(seconds)
                    .append(" s; threads:\n");
            for (Map.Entry<Thread, StackTraceElement[]> e : Thread.getAllStackTraces().entrySet()) {
                StackTraceElement[] stack = e.getValue();
                if (stack.length == 0) {
                    continue;
                }
                dump.append("  ").append(e.getKey().getName()).append(" (")
                        .append(e.getKey().getState()).append(")\n");
                for (int i = 0; i < Math.min(stack.length, 6); i++) {
                    dump.append("      at ").append(stack[i]).append('\n');
                }
            }
            System.err.print(dump);
            System.err.flush();
            System.out.flush();
            Runtime.getRuntime().halt(3);
        }, "test-deadline");
        deadline.setDaemon(true);
        deadline.start();
    }

    static void check(boolean condition, String message) {
        if (!condition) {
            fail(message);
        }
    }

    static void fail(String message) {
        System.out.flush();
        System.err.println("FAIL: " + message);
        System.err.flush();
        Runtime.getRuntime().halt(1);
    }

    static void pass(String name) {
        System.out.println("PASS " + name);
        System.out.flush();
    }

    static void print(String line) {
        System.out.println(line);
    }

    /** Calls init() and fails unless it returns SETUP_OK. */
    static void initOrFail() {
        int status = JvmtiGlobalGCDetector.init();
        check(status == JvmtiGlobalGCDetector.SETUP_OK,
                "init() returned " + status + ": " + JvmtiGlobalGCDetector.describe(status));
    }

    /** Whether the thread's innermost frame is the native beneath waitForGCCompletion. */
    static boolean inNativeWait(ThreadInfo info) {
        if (info == null) {
            return false;
        }
        StackTraceElement[] stack = info.getStackTrace();
        return stack.length > 0 && stack[0].isNativeMethod()
                && stack[0].getMethodName().equals("waitForGCCompletion")
                && stack[0].getClassName().equals(JvmtiGlobalGCDetector.class.getName());
    }

    /**
     * Waits until every thread has entered waitForGCCompletion (its innermost frame is the native
     * method). This shows that the call began; the thread may still be on its way from there into
     * the raw monitor's wait, which Java cannot observe, so callers that need a wake-up still
     * collect again if the first collection finds a thread not yet waiting.
     */
    static void awaitAllInNativeWait(List<Thread> threads, long seconds) {
        long[] ids = new long[threads.size()];
        for (int i = 0; i < ids.length; i++) {
            ids[i] = threads.get(i).getId();
        }
        awaitCondition("all " + ids.length + " threads inside waitForGCCompletion", seconds, () -> {
            ThreadInfo[] infos = THREADS.getThreadInfo(ids, 1);
            for (ThreadInfo info : infos) {
                if (!inNativeWait(info)) {
                    return false;
                }
            }
            return true;
        });
    }

    /** Whether the given thread's innermost frame is the native waitForGCCompletion. */
    static boolean inNativeWait(Thread thread) {
        return inNativeWait(THREADS.getThreadInfo(thread.getId(), 1));
    }

    /** Polls a condition every few milliseconds until it holds; fails after the deadline. */
    static void awaitCondition(String what, long seconds, BooleanSupplier condition) {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        while (!condition.getAsBoolean()) {
            if (System.nanoTime() - end > 0) {
                fail("waited " + seconds + " s for: " + what);
            }
            pause(2);
        }
    }

    /** A short pause between polls of a condition (never a synchronisation by itself). */
    static void pause(long millis) {
        try {
            Thread.sleep(millis);
        } catch (InterruptedException e) {
            fail("the main thread was interrupted");
        }
    }

    /** Collects, waiting up to 500 ms after each System.gc(), until it holds; fails after 30 s. */
    static void collectUntil(String what, BooleanSupplier done) {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        while (!done.getAsBoolean()) {
            check(System.nanoTime() - end < 0, "not after 30 s of collections: " + what);
            System.gc();
            long grace = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(500);
            while (!done.getAsBoolean() && System.nanoTime() - grace < 0) {
                pause(2);
            }
        }
    }

    /**
     * Waits until a condition about what the library has published holds, collecting once more
     * whenever it has not held for a while (1 s, then doubling up to 8 s): what was last is told
     * only when something follows it, and a collection brings that. Polls every 10 ms, so that
     * the poll does not take the CPU from the threads it waits for on a small machine.
     *
     * @return whether it held within {@code seconds}; the caller fails with what it saw last
     */
    static boolean settle(long seconds, BooleanSupplier settled) {
        long now = System.nanoTime();
        long end = now + TimeUnit.SECONDS.toNanos(seconds);
        long grace = TimeUnit.SECONDS.toNanos(1);
        long collectAt = now + grace;
        while (!settled.getAsBoolean()) {
            now = System.nanoTime();
            if (now - end > 0) {
                return false;
            }
            if (now - collectAt > 0) {
                System.gc();
                grace = Math.min(grace * 2, TimeUnit.SECONDS.toNanos(8));
                collectAt = System.nanoTime() + grace;
            }
            pause(10);
        }
        return true;
    }

    /**
     * Calls System.gc() until {@code done} reaches zero, giving the woken threads
     * {@code graceMillis} after each call before collecting again; fails after the deadline.
     *
     * @return the number of System.gc() calls it took
     */
    static int collectUntil(CountDownLatch done, long graceMillis, long seconds) {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        int calls = 0;
        try {
            while (true) {
                System.gc();
                calls++;
                if (done.await(graceMillis, TimeUnit.MILLISECONDS)) {
                    return calls;
                }
                if (System.nanoTime() - end > 0) {
                    fail("after " + calls + " System.gc() calls in " + seconds + " s, "
                            + done.getCount() + " waiters had not returned");
                }
            }
        } catch (InterruptedException e) {
            fail("the main thread was interrupted");
            return calls;
        }
    }

    /**
     * The number of collections that the VM's collector beans have counted, summed over all of
     * them. Read through the management interface, which the VM answers outside a pause, so a
     * pause's count is seen either whole or not at all.
     */
    static long collectionCount() {
        long sum = 0;
        for (GarbageCollectorMXBean bean : COLLECTORS) {
            long count = bean.getCollectionCount();
            if (count > 0) {
                sum += count;
            }
        }
        return sum;
    }

    /** The collector beans' names and counts, e.g. "G1 Young Generation=0, G1 Old Generation=2". */
    static String collectionCounts() {
        List<String> parts = new ArrayList<>();
        for (GarbageCollectorMXBean bean : COLLECTORS) {
            parts.add(bean.getName() + "=" + bean.getCollectionCount());
        }
        return String.join(", ", parts);
    }

    /** Per-bean counts, in the order of {@link #collectionCounts()}. */
    static long[] collectionCountsArray() {
        long[] counts = new long[COLLECTORS.size()];
        for (int i = 0; i < counts.length; i++) {
            counts[i] = COLLECTORS.get(i).getCollectionCount();
        }
        return counts;
    }

    static List<String> collectorNames() {
        List<String> names = new ArrayList<>();
        for (GarbageCollectorMXBean bean : COLLECTORS) {
            names.add(bean.getName());
        }
        return names;
    }

    /** Starts a daemon thread with a small stack, so that a thousand of them stay cheap. */
    /**
     * Whether the thread is parked (WAITING, or TIMED_WAITING too when {@code timed}) inside
     * {@code method} of a class whose name ends in {@code classSuffix}: in that wait, not just
     * anywhere.
     */
    static boolean parkedIn(Thread thread, String classSuffix, String method, boolean timed) {
        Thread.State s = thread.getState();
        if (s != Thread.State.WAITING && !(timed && s == Thread.State.TIMED_WAITING)) {
            return false;
        }
        for (StackTraceElement frame : thread.getStackTrace()) {
            if (frame.getClassName().endsWith(classSuffix) && frame.getMethodName().equals(method)) {
                return true;
            }
        }
        return false;
    }

    static Thread startThread(String name, Runnable body) {
        Thread thread = new Thread(null, body, name, 256 * 1024);
        thread.setDaemon(true);
        thread.start();
        return thread;
    }

    static void join(List<Thread> threads, long seconds) {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(seconds);
        for (Thread thread : threads) {
            long left = TimeUnit.NANOSECONDS.toMillis(end - System.nanoTime());
            try {
                thread.join(Math.max(left, 1));
            } catch (InterruptedException e) {
                fail("the main thread was interrupted");
            }
            check(!thread.isAlive(), thread.getName() + " still running after " + seconds + " s");
        }
    }

    /**
     * HotSpot (named "OpenJDK ... VM" in OpenJDK builds) offers none of the heap-measuring
     * extension functions: every figure is -1, unless the extension emulator was named as an
     * agent before the library.
     */
    static boolean vmMeasuresNoFigure() {
        String vm = System.getProperty("java.vm.name", "");
        return (vm.contains("HotSpot") || vm.contains("OpenJDK")) && !emulated();
    }

    private static boolean emulated() {
        for (String arg : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
            if (arg.startsWith("-agentpath:") && arg.contains("KestromEmulator")) {
                return true;
            }
        }
        return false;
    }
}
