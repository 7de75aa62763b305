package com.orvik.nusk.pelq.kestrom.soaktest;

import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;
import com.orvik.nusk.pelq.kestrom.witness.GcWitness;

import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.ThreadLocalRandom;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicLongArray;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

import javax.management.ObjectName;

/**
 * Soak of the library on a real VM: waiters block in waitForGCCompletion, return and wait again
 * while allocators cause collections and call System.gc(), and an interrupter interrupts waiters
 * at random. GcWitness (a second agent, loaded first) counts every GarbageCollectionFinish, which
 * is the ground truth for "a completion happened".
 *
 * <p>Checks: a return without an interrupt saw the witness count grow since the call began; an
 * interrupted return (Thread.interrupted() true) had an interrupt sent to it; no waiter stays in
 * the call long after two completions passed it (a lost wake-up); at the end every waiter returns;
 * every figure is -1 (HotSpot offers none of the vendor's heap functions); a waiter typically
 * returns at the first completion after its wait began (all waiters are woken, not one); native
 * memory does not grow after warm-up. The test driver fails the run on any "PELQ: kestrom:" line.
 *
 * <p>Arguments: seconds [waiters].
 */
public final class KestromSoak {
    // A waiter that two completions have passed must be out of the call within this time. Long:
    // CI may run on two cores with several VMs at once.
    private static final long LOST_WAKEUP_DEADLINE_NANOS = 30_000_000_000L;
    private static final long DRAIN_DEADLINE_NANOS = 60_000_000_000L;
    // Waiter states: RUNNING between calls, IN_CALL from just before the native call.
    private static final long RUNNING = -1;
    private static final int PASSED_BUCKETS = 257;

    private static final AtomicBoolean stop = new AtomicBoolean();
    private static final List<String> failures = new ArrayList<>();

    private static synchronized void fail(String message) {
        if (failures.size() < 20) {
            failures.add(message);
        }
        System.out.println("FAILURE: " + message);
    }

    public static void main(String[] args) throws Exception {
        final double seconds = Double.parseDouble(args[0]);
        final int waiterCount = args.length > 1 ? Integer.parseInt(args[1]) : 64;

        int status = JvmtiGlobalGCDetector.init();
        if (status != JvmtiGlobalGCDetector.SETUP_OK) {
            System.out.println("FAILURE: init() = " + JvmtiGlobalGCDetector.describe(status));
            System.exit(1);
        }

        // Per waiter: the witness count read just before the call (RUNNING between calls), when
        // the count first stood two past it during the call, interrupts sent and seen.
        final AtomicLongArray enteredAt = new AtomicLongArray(waiterCount);
        final AtomicLongArray passedTwiceSince = new AtomicLongArray(waiterCount);
        final AtomicLongArray interruptsSent = new AtomicLongArray(waiterCount);
        final AtomicLongArray interruptsSeen = new AtomicLongArray(waiterCount);
        final AtomicLong wakeups = new AtomicLong();
        // Completions the witness counted during each call that a completion ended, from the read
        // before the call to the read after it: 1 when the first completion after the wait began
        // woke the waiter; more only when the thread was slow to start waiting or to read again.
        final AtomicLongArray passedPerWakeup = new AtomicLongArray(PASSED_BUCKETS);
        final AtomicLong calls = new AtomicLong();
        final Thread[] waiters = new Thread[waiterCount];
        for (int i = 0; i < waiterCount; i++) {
            final int index = i;
            enteredAt.set(i, RUNNING);
            waiters[i] = new Thread(() -> {
                while (!stop.get()) {
                    long before = GcWitness.finishedCollections();
                    enteredAt.set(index, before);
                    long figure = JvmtiGlobalGCDetector.waitForGCCompletion();
                    boolean interrupted = Thread.interrupted();
                    long after = GcWitness.finishedCollections();
                    enteredAt.set(index, RUNNING);
                    passedTwiceSince.set(index, 0);
                    calls.incrementAndGet();
                    if (figure != -1) {
                        fail("waiter " + index + ": figure " + figure + " on a VM without the"
                                + " heap functions");
                    }
                    if (interrupted) {
                        long seen = interruptsSeen.incrementAndGet(index);
                        if (seen > interruptsSent.get(index)) {
                            fail("waiter " + index + ": interrupted return with no interrupt sent");
                        }
                    } else {
                        wakeups.incrementAndGet();
                        passedPerWakeup.incrementAndGet((int) Math.max(0, Math.min(PASSED_BUCKETS - 1, after - before)));
                        if (after <= before) {
                            fail("waiter " + index + ": returned with no completion and no"
                                    + " interrupt (witness count " + before + " -> " + after + ")");
                        }
                    }
                }
            }, "waiter-" + i);
            waiters[i].setDaemon(true);
        }

        // Allocators: short-lived garbage for young collections, a retained window that turns
        // over for old-generation work, and System.gc() now and then.
        final int allocatorCount = Math.max(2, Math.min(4, Runtime.getRuntime().availableProcessors() / 2));
        final AtomicLong systemGcCalls = new AtomicLong();
        final AtomicLong allocatedMiB = new AtomicLong();
        Thread[] allocators = new Thread[allocatorCount];
        for (int i = 0; i < allocatorCount; i++) {
            final boolean callsGc = i == 0;
            allocators[i] = new Thread(() -> {
                ThreadLocalRandom random = ThreadLocalRandom.current();
                Object[] window = new Object[2048];
                long bytes = 0;
                long nextGc = System.nanoTime();
                while (!stop.get()) {
                    int size = 64 + random.nextInt(16 * 1024);
                    window[random.nextInt(window.length)] = new byte[size];
                    bytes += size;
                    if (bytes >= 1 << 20) {
                        allocatedMiB.incrementAndGet();
                        bytes = 0;
                    }
                    if (callsGc && System.nanoTime() >= nextGc) {
                        System.gc();
                        systemGcCalls.incrementAndGet();
                        nextGc = System.nanoTime() + 20_000_000L + random.nextInt(30_000_000);
                    }
                }
            }, "allocator-" + i);
            allocators[i].setDaemon(true);
        }

        // Interrupter: one waiter at random every 2 to 10 ms.
        final AtomicLong interruptsTotal = new AtomicLong();
        Thread interrupter = new Thread(() -> {
            ThreadLocalRandom random = ThreadLocalRandom.current();
            while (!stop.get()) {
                int index = random.nextInt(waiterCount);
                interruptsSent.incrementAndGet(index);
                interruptsTotal.incrementAndGet();
                waiters[index].interrupt();
                try {
                    Thread.sleep(2 + random.nextInt(9));
                } catch (InterruptedException e) {
                    return;
                }
            }
        }, "interrupter");
        interrupter.setDaemon(true);

        long witnessAtStart = GcWitness.finishedCollections();
        for (Thread t : waiters) {
            t.start();
        }
        for (Thread t : allocators) {
            t.start();
        }
        interrupter.start();

        // Watch: lost wake-ups, and native memory once a second.
        List<long[]> memory = new ArrayList<>();  // {elapsed ms, RSS KiB, NMT non-heap KiB}
        long start = System.nanoTime();
        long end = start + (long) (seconds * 1e9);
        long nextSample = start;
        while (System.nanoTime() < end) {
            watchForLostWakeups(enteredAt, passedTwiceSince, waiters);
            long now = System.nanoTime();
            if (now >= nextSample) {
                memory.add(new long[] {(now - start) / 1_000_000, rssKiB(), nmtNonHeapKiB()});
                nextSample = now + 1_000_000_000L;
            }
            Thread.sleep(50);
        }
        memory.add(new long[] {(System.nanoTime() - start) / 1_000_000, rssKiB(), nmtNonHeapKiB()});

        // Drain: stop the load, then collect until every waiter has returned and ended.
        stop.set(true);
        interrupter.interrupt();
        interrupter.join();
        for (Thread t : allocators) {
            t.join();
        }
        long drainEnd = System.nanoTime() + DRAIN_DEADLINE_NANOS;
        for (Thread t : waiters) {
            while (t.isAlive() && System.nanoTime() < drainEnd) {
                System.gc();
                t.join(20);
            }
            if (t.isAlive()) {
                fail(t.getName() + " still in waitForGCCompletion after the drain's collections");
            }
        }
        long collections = GcWitness.finishedCollections() - witnessAtStart;
        long seen = 0;
        for (int i = 0; i < waiterCount; i++) {
            seen += interruptsSeen.get(i);
        }

        checkMemory(memory);
        long medianPassed = quantile(passedPerWakeup, 0.5);
        long p99Passed = quantile(passedPerWakeup, 0.99);
        System.out.printf("completions counted per wake-up: median %d, 99th percentile %d%n",
                medianPassed, p99Passed);
        // One notification wakes every waiter: a waiter returns at the first completion after
        // its wait began, so the typical count is 1; sleeping through completions pushes it up.
        if (medianPassed > 2) {
            fail("waiters typically slept through " + medianPassed + " completions before waking");
        }

        System.out.printf("soak: %s, %d waiters, %.0f s: collections %d (System.gc() %d, %d MiB"
                        + " allocated), calls %d, wake-ups %d, interrupts sent %d, interrupted returns"
                        + " %d%n",
                System.getProperty("java.vm.version") + " " + gcNames(), waiterCount, seconds,
                collections, systemGcCalls.get(), allocatedMiB.get(), calls.get(), wakeups.get(),
                interruptsTotal.get(), seen);
        // Each completion wakes all the waiters inside the wait at that moment, which is nearly
        // all of them: a waiter is out of the wait only for the few microseconds between two
        // calls. Waking one waiter per completion would give about 1 here.
        double wakeupsPerCompletion = collections == 0 ? 0 : (double) wakeups.get() / collections;
        System.out.printf("wake-ups per completion: %.1f of %d waiters%n", wakeupsPerCompletion,
                waiterCount);
        if (wakeupsPerCompletion < waiterCount / 4.0) {
            fail("a completion woke only " + wakeupsPerCompletion + " waiters on average");
        }
        if (collections < 10 || wakeups.get() < waiterCount || seen == 0) {
            fail("too little happened to judge: collections " + collections + ", wake-ups "
                    + wakeups.get() + ", interrupted returns " + seen);
        }
        if (!failures.isEmpty()) {
            System.out.println("SOAK FAILED: " + failures.size() + " failure(s)");
            System.exit(1);
        }
        System.out.println("SOAK PASSED");
    }

    private static void watchForLostWakeups(AtomicLongArray enteredAt, AtomicLongArray passedTwiceSince,
            Thread[] waiters) {
        long count = GcWitness.finishedCollections();
        long now = System.nanoTime();
        for (int i = 0; i < waiters.length; i++) {
            long before = enteredAt.get(i);
            if (before == RUNNING || count < before + 2) {
                continue;
            }
            // Two completions since the count was read before the call: the second found the
            // waiter inside its wait unless the thread was held up for long in between.
            if (passedTwiceSince.compareAndSet(i, 0, now)) {
                continue;
            }
            long since = passedTwiceSince.get(i);
            if (since != 0 && now - since > LOST_WAKEUP_DEADLINE_NANOS && enteredAt.get(i) == before) {
                fail(waiters[i].getName() + ": lost wake-up: still waiting "
                        + (now - since) / 1_000_000 + " ms after completion " + (before + 2)
                        + " (now " + count + ")");
                passedTwiceSince.set(i, Long.MAX_VALUE / 2);
            }
        }
    }

    // Native memory must level off once warmed up: the JIT, class loading and thread stacks
    // settle in the first part of the run. The heap is fixed (-Xms = -Xmx, pre-touched), so RSS
    // beyond it is native. Baseline: the median over the second quarter of the run; end: the
    // median over the last quarter (medians, so that one sample taken amid a collection's
    // transient use moves neither). The tolerance is what a VM's own arenas move by (malloc
    // arenas, compiler arenas: a few MiB); a leak of a few hundred bytes per call would exceed
    // it, as the calls number in the tens of thousands.
    private static void checkMemory(List<long[]> samples) {
        int n = samples.size();
        if (n < 8) {
            System.out.println("memory: " + n + " samples, too few to judge growth");
            return;
        }
        for (int column = 1; column <= 2; column++) {
            String what = column == 1 ? "RSS" : "NMT committed outside the Java heap";
            long baseline = median(samples.subList(n / 4, n / 2), column);
            long last = median(samples.subList(3 * n / 4, n), column);
            if (baseline < 0 || last < 0) {
                System.out.println("memory: " + what + " not available");
                continue;
            }
            // RSS also holds the mapped heap (ZGC maps it more than once), hence its share.
            long toleranceKiB = column == 1 ? 16 * 1024 + baseline / 50 : 8 * 1024;
            System.out.printf("memory: %s %d KiB after warm-up, %d KiB at the end (growth %+d KiB,"
                    + " tolerance %d KiB)%n", what, baseline, last, last - baseline, toleranceKiB);
            if (last - baseline > toleranceKiB) {
                fail(what + " grew by " + (last - baseline) + " KiB over the run: "
                        + describe(samples, column));
            }
        }
    }

    private static long quantile(AtomicLongArray histogram, double q) {
        long total = 0;
        for (int i = 0; i < histogram.length(); i++) {
            total += histogram.get(i);
        }
        long seen = 0;
        for (int i = 0; i < histogram.length(); i++) {
            seen += histogram.get(i);
            if (total > 0 && seen >= (long) Math.ceil(q * total)) {
                return i;
            }
        }
        return 0;
    }

    private static long median(List<long[]> samples, int column) {
        long[] values = new long[samples.size()];
        for (int i = 0; i < values.length; i++) {
            values[i] = samples.get(i)[column];
        }
        Arrays.sort(values);
        return values[values.length / 2];
    }

    private static String describe(List<long[]> samples, int column) {
        StringBuilder b = new StringBuilder();
        for (long[] s : samples) {
            b.append(s[0] / 1000).append("s=").append(s[column]).append(' ');
        }
        return b.toString();
    }

    private static long rssKiB() {
        try {
            for (String line : Files.readAllLines(Paths.get("/proc/self/status"), StandardCharsets.US_ASCII)) {
                if (line.startsWith("VmRSS:")) {
                    return Long.parseLong(line.replaceAll("[^0-9]", ""));
                }
            }
        } catch (Exception e) {
            // Not Linux: no RSS figure.
        }
        return -1;
    }

    private static final Pattern NMT_TOTAL = Pattern.compile("Total: reserved=(\\d+)KB, committed=(\\d+)KB");
    private static final Pattern NMT_HEAP = Pattern.compile(
            "-\\s+Java Heap \\(reserved=(\\d+)KB, committed=(\\d+)KB\\)");

    // NMT summary through the DiagnosticCommand MBean (jcmd VM.native_memory summary in-process).
    private static long nmtNonHeapKiB() {
        try {
            String summary = (String) ManagementFactory.getPlatformMBeanServer().invoke(
                    new ObjectName("com.sun.management:type=DiagnosticCommand"), "vmNativeMemory",
                    new Object[] {new String[] {"summary"}}, new String[] {String[].class.getName()});
            Matcher total = NMT_TOTAL.matcher(summary);
            Matcher heap = NMT_HEAP.matcher(summary);
            if (total.find() && heap.find()) {
                return Long.parseLong(total.group(2)) - Long.parseLong(heap.group(2));
            }
        } catch (Exception e) {
            // NMT off or the MBean missing.
        }
        return -1;
    }

    private static String gcNames() {
        StringBuilder b = new StringBuilder();
        for (java.lang.management.GarbageCollectorMXBean bean
                : ManagementFactory.getGarbageCollectorMXBeans()) {
            b.append(b.length() == 0 ? "" : ", ").append(bean.getName());
        }
        return "[" + b + "]";
    }
}
