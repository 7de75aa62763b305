package com.orvik.nusk.pelq.kestrom.bench;

import com.orvik.nusk.pelq.kestrom.GCCompletion;
import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;
import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

import java.io.File;
import java.io.IOException;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.util.Map;
import java.util.concurrent.atomic.AtomicLong;
import java.util.function.Consumer;
import java.util.regex.Pattern;

/**
 * How many of the collections the VM finished one road publishes, under a workload: the
 * timestamping agent counts every GarbageCollectionFinish (the witness), the road counts the
 * pauses it delivered. Roads: a thread looping on waitForGCCompletion directly;
 * GCCompletionBroadcaster (its listener's calls for pause events, with a waiter in
 * awaitCompletion beside it); the kestrom-watch agent (its pause lines). The concurrent
 * collectors' cycle events are no finishes of the witness's and are not counted. Workloads:
 * threads that allocate for a while, or System.gc() called back to back.
 */
final class ShareRun {

    /** A watcher line about a pause: "[uptime] #n [collector[ id n],] pause ...". */
    private static final Pattern PAUSE_LINE =
            Pattern.compile("^kestrom-watch: \\[[^\\]]*\\] #\\d+( [^,]*,)? pause\\b.*");

    private ShareRun() {
    }

    static void run(Map<String, String> args, PrintWriter out) throws Exception {
        final String road = Bench.required(args, "road");
        final String workload = Bench.required(args, "workload");
        final int listenerMillis = Bench.intArg(args, "listener-ms", 0);
        final int threads = Bench.intArg(args, "threads", 4);
        final int seconds = Bench.intArg(args, "seconds", 4);
        final int collections = Bench.intArg(args, "collections", 200);
        if (!"alloc".equals(workload) && !"gc-loop".equals(workload)) {
            throw new IllegalArgumentException("--workload alloc|gc-loop");
        }
        Bench.requireKestrom();
        final Consumer<GCCompletion> slowListener = c -> busy(listenerMillis);

        final AtomicLong delivered = new AtomicLong();
        final AtomicLong waiterReturns = new AtomicLong();
        final Counter published;
        if ("direct".equals(road)) {
            daemon("direct-waiter", () -> {
                while (true) {
                    JvmtiGlobalGCDetector.waitForGCCompletion();
                    delivered.incrementAndGet();
                }
            });
            published = delivered::get;
        } else if ("broadcaster".equals(road)) {
            final GCCompletionBroadcaster b = GCCompletionBroadcaster.get();
            b.addCompletionListener(c -> {
                if (c.kind() == GCCompletion.Kind.PAUSE) {
                    delivered.incrementAndGet();
                }
            });
            if (listenerMillis > 0) {
                b.addCompletionListener(slowListener);
            }
            daemon("broadcaster-waiter", () -> {
                try {
                    while (true) {
                        if (b.awaitCompletion().kind() == GCCompletion.Kind.PAUSE) {
                            waiterReturns.incrementAndGet();
                        }
                    }
                } catch (InterruptedException e) {
                    return;
                }
            });
            published = delivered::get;
        } else if ("watcher".equals(road)) {
            // The watcher runs as -javaagent with file=<path>, a listener of the broadcaster.
            final File lines = new File(Bench.required(args, "watch-file"));
            if (listenerMillis > 0) {
                GCCompletionBroadcaster.get().addCompletionListener(slowListener);
            }
            published = () -> collectionLines(lines);
        } else {
            throw new IllegalArgumentException("--road direct|broadcaster|watcher");
        }
        Bench.buildLiveData(Bench.intArg(args, "live", 100000));
        // Let the road reach its first wait, and the VM's start-up collections pass.
        settle(published);

        final Allocators allocators = "alloc".equals(workload) ? new Allocators(threads) : null;
        if (allocators != null) {
            Bench.sleepMillis(500);
        }
        final long witness0 = PauseClock.collections();
        final long published0 = published.get();
        final long returns0 = waiterReturns.get();
        if (allocators != null) {
            Bench.sleepMillis(seconds * 1000L);
            allocators.stop();
        } else {
            for (int i = 0; i < collections; i++) {
                System.gc();
            }
        }
        settle(published);
        final long witness = PauseClock.collections() - witness0;
        final long count = published.get() - published0;

        out.println("# road=" + road);
        out.println("# workload=" + workload);
        out.println("# listener_ms=" + listenerMillis);
        out.println("# allocating_threads=" + (allocators == null ? 0 : threads));
        out.println("# collections_called=" + (allocators == null ? collections : 0));
        out.println("witness\tpublished\twaiter_returns");
        out.println(witness + "\t" + count + "\t"
                + ("broadcaster".equals(road) ? Long.toString(waiterReturns.get() - returns0)
                        : "NA"));
    }

    /** A count that a road has published so far. */
    private interface Counter {
        long get() throws IOException;
    }

    /** Waits until neither the witness nor the road has moved for 300 ms (at most 15 s). */
    private static void settle(Counter published) throws IOException {
        final long deadline = System.nanoTime() + 15000000000L;
        long witness = PauseClock.collections();
        long count = published.get();
        long quietSince = System.nanoTime();
        while (System.nanoTime() < deadline && System.nanoTime() - quietSince < 300000000L) {
            Bench.sleepMillis(20);
            final long w = PauseClock.collections();
            final long c = published.get();
            if (w != witness || c != count) {
                witness = w;
                count = c;
                quietSince = System.nanoTime();
            }
        }
    }

    /** The watcher's lines that report a pause. */
    private static long collectionLines(File file) throws IOException {
        if (!file.isFile()) {
            return 0;
        }
        long n = 0;
        for (String line : Files.readAllLines(file.toPath(), StandardCharsets.UTF_8)) {
            if (PAUSE_LINE.matcher(line).matches()) {
                n++;
            }
        }
        return n;
    }

    private static void busy(long millis) {
        final long end = System.nanoTime() + millis * 1000000L;
        while (System.nanoTime() < end) {
            // A listener that takes its time on the thread that calls it.
        }
    }

    private static void daemon(String name, Runnable body) {
        final Thread t = new Thread(body, name);
        t.setDaemon(true);
        t.start();
    }

    /** Threads that allocate short-lived arrays, keeping a few hundred KB each reachable. */
    private static final class Allocators {
        private volatile boolean stop;
        private final Thread[] pool;

        Allocators(int threads) {
            pool = new Thread[threads];
            for (int i = 0; i < threads; i++) {
                pool[i] = new Thread(() -> {
                    final Object[] keep = new Object[1024];
                    int next = 0;
                    while (!stop) {
                        keep[next++ & 1023] = new byte[256];
                    }
                }, "allocator-" + i);
                pool[i].setDaemon(true);
                pool[i].start();
            }
        }

        void stop() throws InterruptedException {
            stop = true;
            for (Thread t : pool) {
                t.join();
            }
        }
    }
}
