package com.orvik.nusk.pelq.kestrom.bench;

import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;
import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

import java.io.PrintWriter;
import java.lang.management.ManagementFactory;
import java.util.Arrays;
import java.util.Map;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicIntegerArray;
import java.util.concurrent.locks.Condition;
import java.util.concurrent.locks.LockSupport;
import java.util.concurrent.locks.ReentrantLock;

/**
 * Collections with a number of threads waiting for them, one way for the whole run: directly in
 * waitForGCCompletion, through GCCompletionBroadcaster, in a tree of unparks under one thread
 * in waitForGCCompletion (the broadcaster's control), merely parked in Java (LockSupport.park,
 * or a Condition never signalled), woken once per collection through a plain Condition by the
 * bench's own thread, or none; optionally with a standard listener armed. Per collection: the
 * pause, the time Kestrom's callback took inside it, the System.gc() call, when the first, the
 * median and the last waiter returned, and what the waiters allocated.
 */
final class WaiterRun {

    private WaiterRun() {
    }

    static void run(Map<String, String> args, PrintWriter out) throws Exception {
        final String road = Bench.required(args, "road");
        final boolean direct = "direct".equals(road);
        // The control for the broadcaster's fan-out: the waiters parked in a 4-ary tree under a
        // root thread in waitForGCCompletion (not counted, as the broadcaster's own thread is
        // not); the root unparks the first four, each waiter its four children as it wakes:
        // every waiter woken from the end of the pause, with nothing built first.
        // Its bound for an event that carries the GcInfo: the same tree, started once the root
        // has read the collection's getLastGcInfo(), the read no such event can do without.
        final boolean readFirst = "gcinfo-tree".equals(road);
        final boolean tree = "tree".equals(road) || readFirst;
        final boolean broadcaster = "broadcaster".equals(road);
        final boolean condition = "condition".equals(road);
        final boolean signalled = "signalled".equals(road);
        final boolean parked = "parked".equals(road) || condition || signalled;
        if (!direct && !broadcaster && !tree && !parked && !"none".equals(road)) {
            throw new IllegalArgumentException(
                    "--road none|direct|broadcaster|tree|gcinfo-tree|parked|condition|signalled");
        }
        final int threads = "none".equals(road) ? 0 : Bench.intArg(args, "threads", 1000);
        final int warmup = Bench.intArg(args, "warmup", 3);
        final int rounds = Bench.intArg(args, "rounds", 100);
        final int gapMillis = Bench.intArg(args, "gap-ms", 15);
        final String probeName = args.containsKey("probe") ? args.get("probe") : "none";
        final boolean waking = direct || broadcaster || tree;

        Bench.requireBracketed();
        if (waking || args.containsKey("kestrom")) {
            Bench.requireKestrom();
        }
        Bench.buildLiveData(Bench.intArg(args, "live", 100000));
        DeliveryProbe probe = null;
        if ("mxbean".equals(probeName)) {
            probe = new MxBeanProbe();
        } else if ("jfr".equals(probeName)) {
            probe = Bench.jfrProbe();
            if (probe == null) {
                out.println("# skipped=JFR event streaming needs JDK 14 or later");
                return;
            }
        } else if (!"none".equals(probeName)) {
            throw new IllegalArgumentException("--probe none|mxbean|jfr");
        }
        if (probe != null) {
            probe.start();
            if ("jfr".equals(probeName)) {
                final long deadline = System.nanoTime() + 30000000000L;
                boolean live = false;
                while (!live && System.nanoTime() < deadline) {
                    System.gc();
                    live = probe.awaitExplicit(1, 500);
                }
                out.println("# jfr_stream_live=" + live);
            }
        }

        final int total = warmup + rounds;
        // Per round and thread: when it returned, and the newest pause at that moment.
        final long[] returned = new long[waking ? total * threads : 0];
        final long[] sawPause = new long[returned.length];
        Arrays.fill(returned, PauseClock.NO_STAMP);
        final AtomicIntegerArray done = new AtomicIntegerArray(total);
        final AtomicInteger armed = new AtomicInteger();
        final AtomicIntegerArray armedIn = new AtomicIntegerArray(total);
        final AtomicInteger round = new AtomicInteger(-1);
        final GCCompletionBroadcaster broadcast = broadcaster ? GCCompletionBroadcaster.get() : null;

        final Gate gate = new Gate();
        final ReentrantLock conditionLock = new ReentrantLock();
        final Condition never = conditionLock.newCondition();
        final Condition collected = conditionLock.newCondition();
        final int[] collectedRound = {-1}; // guarded by conditionLock
        final AtomicLong waits = new AtomicLong();
        final Thread[] pool = new Thread[threads];
        // Tree road: the round each thread has been woken for by its parent.
        final AtomicIntegerArray wokenFor = new AtomicIntegerArray(Math.max(1, threads));
        for (int t = 0; t < threads; t++) {
            wokenFor.set(t, -1);
        }
        for (int t = 0; t < threads; t++) {
            final int slot = t;
            final Runnable body;
            if (signalled) {
                // The fair control: a thread woken once per collection the plain way, by
                // Condition.signalAll from the bench's thread after System.gc() returns.
                body = new Runnable() {
                    @Override
                    public void run() {
                        armed.incrementAndGet();
                        conditionLock.lock();
                        try {
                            int seen = collectedRound[0];
                            while (true) {
                                while (collectedRound[0] == seen) {
                                    collected.await();
                                }
                                seen = collectedRound[0];
                            }
                        } catch (InterruptedException e) {
                            return;
                        } finally {
                            conditionLock.unlock();
                        }
                    }
                };
            } else if (condition) {
                // Parked the way GCCompletionBroadcaster's waiters are, in Condition.await,
                // and never signalled.
                body = new Runnable() {
                    @Override
                    public void run() {
                        armed.incrementAndGet();
                        conditionLock.lock();
                        try {
                            while (true) {
                                never.await();
                            }
                        } catch (InterruptedException e) {
                            return;
                        } finally {
                            conditionLock.unlock();
                        }
                    }
                };
            } else if (parked) {
                body = new Runnable() {
                    @Override
                    public void run() {
                        armed.incrementAndGet();
                        while (true) {
                            LockSupport.park();
                        }
                    }
                };
            } else {
                body = new Runnable() {
                    @Override
                    public void run() {
                        int armedFor = -1;
                        while (true) {
                            // Back into the wait only once the bench has opened the next
                            // collection: a thread re-entering at once would compete with those
                            // still waking, and the figure would be the loop's, not the wake-up's.
                            final int g = gate.awaitAbove(armedFor);
                            if (g == Integer.MIN_VALUE) {
                                return;
                            }
                            armedIn.incrementAndGet(g);
                            waits.incrementAndGet();
                            if (tree) {
                                while (wokenFor.get(slot) < g) {
                                    LockSupport.park();
                                }
                            } else if (direct) {
                                JvmtiGlobalGCDetector.waitForGCCompletion();
                            } else {
                                try {
                                    broadcast.awaitNext();
                                } catch (InterruptedException e) {
                                    return;
                                }
                            }
                            final long now = System.nanoTime();
                            final long pause = PauseClock.collections() - 1;
                            if (tree) {
                                wakeChildren(pool, wokenFor, 4 * slot + 4, g);
                            }
                            if (round.get() == g) {
                                returned[g * threads + slot] = now;
                                sawPause[g * threads + slot] = pause;
                                done.incrementAndGet(g);
                                armedFor = g;
                            } else {
                                // Woken by a collection of the VM's own before the bench's:
                                // wait again for the bench's.
                                armedIn.decrementAndGet(g);
                                armedFor = g - 1;
                            }
                        }
                    }
                };
            }
            // Small stacks: ten thousand threads that never go deep.
            pool[t] = new Thread(null, body, "waiter-" + t, 256 * 1024);
            pool[t].setDaemon(true);
            pool[t].start();
        }

        if (tree && threads > 0) {
            final LatencyRun.InfoFigure info = readFirst ? new LatencyRun.InfoFigure() : null;
            final Thread root = new Thread(new Runnable() {
                @Override
                public void run() {
                    int armedFor = -1;
                    while (true) {
                        final int g = gate.awaitAbove(armedFor);
                        if (g == Integer.MIN_VALUE) {
                            return;
                        }
                        JvmtiGlobalGCDetector.waitForGCCompletion();
                        if (info != null) {
                            info.read();
                        }
                        if (round.get() == g) {
                            wakeChildren(pool, wokenFor, 0, g);
                            armedFor = g;
                        } else {
                            armedFor = g - 1; // a collection of the VM's own: wait again
                        }
                    }
                }
            }, "tree-root");
            root.setDaemon(true);
            root.start();
        }

        // What the waiters allocated, read from the bench's thread at the opening of each round.
        final Allocation allocation = waking ? new Allocation(pool) : null;
        final long[] allocatedAt = new long[total + 1];
        final long[] waitsAt = new long[total + 1];
        final Collection[] collections = new Collection[total];
        int armTimeouts = 0;
        int doneTimeouts = 0;
        for (int r = 0; r < total; r++) {
            // Every waiter back in its wait: counted in, and then, for the direct road (whose
            // wait is invisible to Thread.getState), time to pass the monitor through all of
            // them; the others until the VM shows each thread waiting.
            if (allocation != null) {
                allocatedAt[r] = allocation.total();
                waitsAt[r] = waits.get();
            }
            gate.open(r);
            long quiet;
            long quietGeneration;
            int settles = 0;
            do {
                // A collection of the VM's own (young pauses come often when thousands of
                // threads each take a TLAB) wakes the waiters early; they wait again, but the
                // last of them returns only after the whole chain of wake-ups: let it finish.
                if (settles++ > 0) {
                    Bench.sleepMillis(20 + threads / 10);
                }
                quiet = PauseClock.collections();
                quietGeneration = broadcast == null ? 0 : broadcast.completions();
                if (!(parked ? awaitCount(armed, threads, 20000)
                        : awaitArmed(armedIn, r, threads, 20000))) {
                    armTimeouts++;
                }
                if (direct) {
                    Bench.sleepMillis(10 + threads / 50);
                } else if (tree) {
                    // The root's native wait shows as RUNNABLE; the waiters park.
                    Bench.sleepMillis(10);
                    awaitWaiting(pool, 20000);
                } else if (threads > 0) {
                    awaitWaiting(pool, 20000);
                }
                Bench.sleepMillis(gapMillis);
                // A completion the broadcaster published meanwhile has woken its waiters, and
                // those still queued for its lock look parked: start over. Its thread may also
                // still be queued with one to publish: wait until it is back in the library.
            } while ((PauseClock.collections() != quiet
                    || (broadcaster && !inNativeWait(findThread("kestrom-gc-broadcaster")))
                    || (broadcast != null && broadcast.completions() != quietGeneration))
                    && settles < 10);
            final long opened = PauseClock.collections();
            round.set(r);
            if (probe != null) {
                probe.setRound(r);
            }
            collections[r] = Collection.collect(opened);
            if (signalled) {
                conditionLock.lock();
                try {
                    collectedRound[0] = r;
                    collected.signalAll();
                } finally {
                    conditionLock.unlock();
                }
            }
            if (waking && !awaitDone(done, r, threads, 5000 + threads)) {
                doneTimeouts++;
            }
            if (probe instanceof MxBeanProbe) {
                probe.awaitRound(r, 2000);
            }
        }
        if (allocation != null) {
            // The last round's waiters are back at the gate once all have returned.
            awaitWaiting(pool, 5000);
            allocatedAt[total] = allocation.total();
            waitsAt[total] = waits.get();
        }
        if (probe != null) {
            probe.close();
        }
        out.println("# threads=" + threads);
        out.println("# road=" + road);
        out.println("# probe=" + probeName);
        out.println("# arm_timeouts=" + armTimeouts);
        out.println("# done_timeouts=" + doneTimeouts);
        out.println("round\twarmup\tvalid\tpauses\tpause_ns\thandler_ns\tgccall_ns\twoke\tthreads"
                + "\tfirst_ns\tmedian_ns\tlast_ns\talloc_bytes\twaits");
        final long[] times = new long[threads];
        for (int r = 0; r < total; r++) {
            final Collection c = collections[r];
            final StringBuilder row = new StringBuilder();
            row.append(r).append('\t').append(r < warmup ? 1 : 0).append('\t')
                    .append(c.valid() ? 1 : 0).append('\t').append(c.pauses).append('\t')
                    .append(c.pauseNanos).append('\t').append(c.handlerNanos).append('\t')
                    .append(c.callReturn - c.callStart);
            if (waking && c.valid()) {
                int woke = 0;
                for (int t = 0; t < threads; t++) {
                    final int i = r * threads + t;
                    if (returned[i] != PauseClock.NO_STAMP && sawPause[i] >= c.index) {
                        times[woke++] = returned[i] - c.finish;
                    }
                }
                Arrays.sort(times, 0, woke);
                row.append('\t').append(woke).append('\t').append(threads);
                if (woke > 0) {
                    row.append('\t').append(times[0]).append('\t').append(times[(woke - 1) / 2])
                            .append('\t').append(times[woke - 1]);
                } else {
                    row.append("\tNA\tNA\tNA");
                }
            } else {
                row.append("\tNA\t").append(threads).append("\tNA\tNA\tNA");
            }
            if (allocation != null) {
                row.append('\t').append(allocatedAt[r + 1] - allocatedAt[r]).append('\t')
                        .append(waitsAt[r + 1] - waitsAt[r]);
            } else {
                row.append("\tNA\tNA");
            }
            out.println(row);
        }
    }

    /** Wakes the four tree waiters from {@code first} on (those there are) for round g. */
    private static void wakeChildren(Thread[] pool, AtomicIntegerArray wokenFor, int first, int g) {
        for (int child = first; child < first + 4 && child < pool.length; child++) {
            wokenFor.set(child, g);
            LockSupport.unpark(pool[child]);
        }
    }

    /** Bytes the waiting threads have allocated so far, as the VM counts them per thread. */
    private static final class Allocation {
        private final com.sun.management.ThreadMXBean bean;
        private final long[] ids;

        Allocation(Thread[] pool) {
            bean = (com.sun.management.ThreadMXBean) ManagementFactory.getThreadMXBean();
            bean.setThreadAllocatedMemoryEnabled(true);
            ids = new long[pool.length];
            for (int i = 0; i < pool.length; i++) {
                ids[i] = pool[i].getId();
            }
        }

        long total() {
            long sum = 0;
            for (long bytes : bean.getThreadAllocatedBytes(ids)) {
                sum += Math.max(0, bytes);
            }
            return sum;
        }
    }

    /** Lets the waiters into the wait for one collection at a time. */
    private static final class Gate {
        private int open = -1; // guarded by this: the round waiters may now wait for

        synchronized void open(int round) {
            open = round;
            notifyAll();
        }

        /** Waits until a round after {@code round} is open and returns it; MIN_VALUE if interrupted. */
        synchronized int awaitAbove(int round) {
            while (open <= round) {
                try {
                    wait();
                } catch (InterruptedException e) {
                    return Integer.MIN_VALUE;
                }
            }
            return open;
        }
    }

    private static Thread findThread(String name) {
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (name.equals(t.getName())) {
                return t;
            }
        }
        return null;
    }

    /** Whether the thread is blocked in waitForGCCompletion (true when there is no thread). */
    private static boolean inNativeWait(Thread t) {
        if (t == null) {
            return true;
        }
        final StackTraceElement[] stack = t.getStackTrace();
        return stack.length > 0 && "waitForGCCompletion".equals(stack[0].getMethodName());
    }

    private static boolean awaitArmed(AtomicIntegerArray armedIn, int r, int target,
            long timeoutMillis) {
        final long deadline = System.nanoTime() + timeoutMillis * 1000000L;
        while (armedIn.get(r) < target) {
            if (System.nanoTime() > deadline) {
                return false;
            }
            Bench.sleepMillis(1);
        }
        return true;
    }

    private static boolean awaitCount(AtomicInteger value, int target, long timeoutMillis) {
        final long deadline = System.nanoTime() + timeoutMillis * 1000000L;
        while (value.get() < target) {
            if (System.nanoTime() > deadline) {
                return false;
            }
            Bench.sleepMillis(1);
        }
        return true;
    }

    private static boolean awaitDone(AtomicIntegerArray done, int r, int target,
            long timeoutMillis) {
        final long deadline = System.nanoTime() + timeoutMillis * 1000000L;
        while (done.get(r) < target) {
            if (System.nanoTime() > deadline) {
                return false;
            }
            Bench.sleepMillis(1);
        }
        return true;
    }

    private static void awaitWaiting(Thread[] pool, long timeoutMillis) {
        final long deadline = System.nanoTime() + timeoutMillis * 1000000L;
        for (Thread t : pool) {
            while (true) {
                final Thread.State s = t.getState();
                if (s == Thread.State.WAITING || s == Thread.State.TIMED_WAITING
                        || System.nanoTime() > deadline) {
                    break;
                }
                Bench.sleepMillis(1);
            }
        }
    }
}
