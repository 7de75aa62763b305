package com.orvik.nusk.pelq.kestrom.watch;

import java.util.Locale;

/**
 * A small program for the watcher to watch: allocates for a few seconds, keeping a rolling window
 * of live arrays so that collections have work to do, and asks for a full collection now and then.
 * Exits 0.
 *
 * <pre>
 * java -jar kestrom-watch-&lt;version&gt;.jar [seconds]
 * </pre>
 */
public final class DemoWorkload {

    private static final double DEFAULT_SECONDS = 3.0;
    private static final int FULL_COLLECTIONS = 3;
    private static final int WINDOW = 4096;
    private static final int CHUNK_BYTES = 16 * 1024;

    // Reachable from a static field, so the compiler cannot prove the arrays dead.
    private static final byte[][] window = new byte[WINDOW][];

    private DemoWorkload() {
    }

    /**
     * Runs the workload.
     *
     * @param args optionally the number of seconds to run (default 3)
     */
    public static void main(String[] args) {
        double seconds = args.length > 0 ? Double.parseDouble(args[0]) : DEFAULT_SECONDS;
        System.out.println(String.format(Locale.ROOT,
                "DemoWorkload: allocating for %.1f s, with %d calls of System.gc()",
                seconds, FULL_COLLECTIONS));
        long durationNanos = (long) (seconds * 1e9);
        long start = System.nanoTime();
        long allocated = 0;
        int fullCollections = 0;
        for (long i = 0; ; i++) {
            long elapsed = System.nanoTime() - start;
            if (elapsed >= durationNanos) {
                break;
            }
            if (fullCollections < FULL_COLLECTIONS
                    && elapsed >= durationNanos * (fullCollections + 1) / (FULL_COLLECTIONS + 1)) {
                System.gc();
                fullCollections++;
            }
            byte[] chunk = new byte[CHUNK_BYTES];
            chunk[(int) (i % CHUNK_BYTES)] = (byte) i;
            window[(int) (i % WINDOW)] = chunk;
            allocated += CHUNK_BYTES;
        }
        System.out.println(String.format(Locale.ROOT,
                "DemoWorkload: done, %d MiB allocated", allocated >> 20));
    }
}
