package com.orvik.nusk.pelq.kestrom.watch;

import com.orvik.nusk.pelq.kestrom.GCCompletion;
import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;
import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.io.UnsupportedEncodingException;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * A {@code -javaagent} that prints one line per completed garbage collection, in a form that lines
 * up with the VM's own {@code -Xlog:gc} lines: the seconds since the VM started (the uptime clock of
 * {@code -Xlog:gc}), the completion's number, the collector and its id for the collection, the
 * duration, and the heap before and after it in MiB; then, at exit, a summary. Any program can be
 * watched without a change to its code:
 *
 * <pre>
 * java -javaagent:/path/to/kestrom-watch-&lt;version&gt;.jar -jar app.jar
 * </pre>
 *
 * <pre>
 * kestrom-watch: [0.412s] #3 G1 Young Generation id 3, pause 2 ms, heap 24.0M-&gt;3.1M
 * kestrom-watch: [0.530s] #4 ZGC Pauses id 7, pause 0 ms, no heap figure for a pause
 * kestrom-watch: [0.544s] #5 ZGC Cycles id 3, cycle 15 ms, heap 40.2M-&gt;9.8M
 * kestrom-watch: [0.610s] #6 PS MarkSweep id 4, pause 9 ms, heap 30.1M-&gt;2.2M, with PS Scavenge id 41 in the same pause
 * </pre>
 *
 * <p>"Missed before it" counts collections the beans counted that woke nobody; a young and a full
 * collection that ended in one pause are one line, the full one's, that names the other. The
 * summary at exit adds up: of what the beans counted since the watch began, how many lines named,
 * how many were told as in the same pause, how many were missed, and how many came after the last
 * line; and it counts apart the pauses that woke the watcher but that no bean counts, for those
 * that woke nobody cannot be known.
 *
 * <p>Agent arguments, comma-separated: {@code bytes} prints heap figures in bytes rather than MiB;
 * {@code eager} sets the watcher up in premain, before main, rather than on a daemon thread beside
 * it (the default, which adds next to nothing to the program's start but misses the collections
 * of its first moments);
 * {@code file=<path>}, last, appends the lines to that file rather than standard error (a path is
 * required). Lines begin with {@code "kestrom-watch: "} and go to the standard error stream as it
 * was when the VM started (a later {@link System#setErr} by the program does not divert them). The
 * library's own diagnostic lines ({@code "PELQ: kestrom: "}) are untouched. A second
 * {@code -javaagent} of the watcher says so in one line and is ignored.
 *
 * <p>The lines are printed by a listener of {@link GCCompletionBroadcaster}, which also registers
 * its JMX view. A collection that completed while the broadcaster was not waiting is reported as
 * missed on the next line and in the summary, with what the VM's collector beans counted.
 */
public final class GcWatcher {

    static final String PREFIX = "kestrom-watch: ";
    private static final String FILE_ARGUMENT = "file=";
    private static final String BYTES_ARGUMENT = "bytes";
    private static final String EAGER_ARGUMENT = "eager";
    // Every -javaagent copy of this jar runs premain on the one class the system class loader
    // loaded from the first copy on its path; the first call claims the watch.
    private static final AtomicBoolean CLAIMED = new AtomicBoolean();

    private GcWatcher() {
    }

    /**
     * Entry of {@code -javaagent}. Never throws: a watch that cannot start says why in one line
     * and the program runs unwatched.
     *
     * @param agentArgs empty, or {@code bytes}, {@code eager} and/or {@code file=<path>},
     *                  comma-separated
     */
    public static void premain(String agentArgs) {
        if (!CLAIMED.compareAndSet(false, true)) {
            System.err.println(PREFIX + "ignored: a second -javaagent of the watcher"
                    + (agentArgs == null || agentArgs.isEmpty() ? "" : " (=" + agentArgs + ")")
                    + "; the first one watches");
            return;
        }
        final Options options;
        final PrintStream out;
        try {
            options = Options.parse(agentArgs);
            out = openOutput(options.file);
        } catch (IllegalArgumentException | IOException e) {
            System.err.println(PREFIX + "not watching: " + e.getMessage());
            return;
        }
        if (options.eager) {
            start(options, out, null);
            return;
        }
        // The set-up (the library from the jar, the collector beans, the JMX view) loads over a
        // thousand classes: on a daemon thread beside main it delays neither the program's start
        // nor its exit. Collections before it is up get no line (the summary's bean count has
        // them). A plain Runnable: a lambda here would bring up invokedynamic's classes before main.
        final Startup startup = new Startup();
        final Thread starter = new Thread(new Runnable() {
            @Override
            public void run() {
                start(options, out, startup);
            }
        }, "kestrom-watch start-up");
        starter.setDaemon(true);
        // A program that ends before the set-up is told so in one line rather than nothing.
        Runtime.getRuntime().addShutdownHook(new Thread(new Runnable() {
            @Override
            public void run() {
                if (startup.end()) {
                    out.print(line("not watching: the program ended before the watcher was set"
                            + " up (it sets up beside main; the agent argument eager sets it up"
                            + " before main)"));
                }
            }
        }, "kestrom-watch start-up summary"));
        starter.start();
    }

    /** Whether the set-up beside main got as far as its summary before the VM began to exit. */
    private static final class Startup {
        private boolean up;
        private boolean ended;

        /** The set-up's summary takes over; false when the VM is already on its way out. */
        synchronized boolean up() {
            up = !ended;
            return up;
        }

        /** At exit: true when the set-up had not got that far, and now will not. */
        synchronized boolean end() {
            ended = true;
            return !up;
        }
    }

    // One line that says why, never two: the exit's own line is for a set-up that said nothing,
    // and a set-up that the exit overtook has been reported by it.
    private static void notWatching(PrintStream out, Startup startup, String why) {
        if (startup == null || startup.up()) {
            out.print(line("not watching: " + why));
        }
    }

    /**
     * Sets the library up and prints from then on; never throws. {@code startup} is null in
     * premain, else the set-up stops where the VM's exit overtook it.
     */
    static void start(Options options, PrintStream out, Startup startup) {
        final GCCompletionBroadcaster broadcaster;
        // Before the broadcaster's own first reading of the counts: what comes between is missed
        // on the first line, and counted here too.
        final long countedBefore = Summary.countedNow();
        try {
            int status = JvmtiGlobalGCDetector.init();
            if (status != JvmtiGlobalGCDetector.SETUP_OK) {
                notWatching(out, startup, "set-up failed, init() returned " + status + " ("
                        + JvmtiGlobalGCDetector.describe(status) + ")");
                return;
            }
            broadcaster = GCCompletionBroadcaster.get();
        } catch (LinkageError | IllegalStateException e) {
            // UnsatisfiedLinkError from loading the library, or NoClassDefFoundError after it.
            notWatching(out, startup, String.valueOf(e));
            return;
        }
        if (startup != null && !startup.up()) {
            return;
        }
        final Clock clock = new Clock();
        final Summary summary = new Summary(countedBefore);
        // The broadcaster tells applications apart by the calling thread's context class loader:
        // registered under a loader of the watcher's own, the watch is no part of the program's
        // use, and the program's GCCompletionBroadcaster.shutdown() leaves it running.
        Thread self = Thread.currentThread();
        ClassLoader before = self.getContextClassLoader();
        ClassLoader watch = new WatcherApplication(GcWatcher.class.getClassLoader());
        self.setContextClassLoader(watch);
        out.print(line("watching garbage collections; [uptime in seconds, as -Xlog:gc]"));
        try {
            broadcaster.addCompletionListener(completion -> {
                // Under the summary's lock: no line comes after the summary.
                synchronized (summary) {
                    if (summary.add(completion)) {
                        out.print(line(describe(completion,
                                clock.uptimeNanos(completion.nanoTime()), options.bytes)));
                    }
                }
            });
        } catch (RuntimeException | LinkageError e) {
            out.print(line("not watching: " + e));
            return;
        } finally {
            self.setContextClassLoader(before);
        }
        final Thread hook = new Thread(
                () -> out.print(line(summary.close(broadcaster.completions()))),
                "kestrom-watch summary");
        try {
            Runtime.getRuntime().addShutdownHook(hook);
        } catch (IllegalStateException shuttingDown) {
            // Set up as the VM began to exit: the summary now, while this daemon still runs.
            hook.run();
        }
        self.setContextClassLoader(watch);
        try {
            broadcaster.registerMBean();
        } catch (IllegalStateException refused) {
            out.print(line("no JMX view: " + refused.getMessage()));
        } finally {
            self.setContextClassLoader(before);
        }
    }

    // Plain string building rather than String.format: the first format call loads many classes
    // on the listeners' thread, and these lines should keep up with the collections.
    static String describe(GCCompletion c, long uptimeNanos, boolean bytes) {
        StringBuilder text = new StringBuilder(120);
        text.append('[').append(seconds(uptimeNanos)).append("s] #").append(c.sequence());
        if (c.collectorName() != null) {
            text.append(' ').append(c.collectorName());
            if (c.gcId() >= 0) {
                text.append(" id ").append(c.gcId());
            }
            text.append(',');
        }
        text.append(c.kind() == GCCompletion.Kind.CYCLE ? " cycle" : " pause");
        if (c.durationMillis() >= 0) {
            text.append(' ').append(c.durationMillis()).append(" ms");
        }
        if (c.heapUsedAfter() >= 0) {
            text.append(", heap ");
            // Before and after from one source only: the bean's before beside the VM's after
            // would compare two different measures.
            if (c.heapUsedBefore() >= 0
                    && c.heapFigureSource() == GCCompletion.HeapFigureSource.COLLECTOR_BEAN) {
                text.append(size(c.heapUsedBefore(), bytes)).append("->");
            } else {
                text.append("after ");
            }
            text.append(size(c.heapUsedAfter(), bytes));
            if (c.heapFigureSource() == GCCompletion.HeapFigureSource.VM_EXTENSION) {
                text.append(" (VM extension)");
            }
        } else if (c.collectorName() == null) {
            text.append(", not counted by any collector bean, no heap figure");
        } else if (c.figureGap() == GCCompletion.FigureGap.CONCURRENT_PAUSE) {
            text.append(", no heap figure for a pause");
        } else {
            // Named by its collector's count, but its GcInfo was gone before it could be read.
            text.append(", no heap figure to be had for it");
        }
        for (java.util.Map.Entry<String, Long> other : c.samePause().entrySet()) {
            text.append(", with ").append(other.getKey()).append(" id ").append(other.getValue())
                    .append(" in the same pause");
        }
        if (c.missedBefore() > 0) {
            text.append(", ").append(c.missedBefore()).append(" missed before it");
        }
        return text.toString();
    }

    static String seconds(long nanos) {
        long millis = nanos / 1_000_000L;
        return millis / 1000L + "." + Long.toString(1000L + millis % 1000L).substring(1);
    }

    static String size(long bytes, boolean inBytes) {
        if (inBytes) {
            return Long.toString(bytes) + "B";
        }
        long tenths = (bytes * 10L + 524_288L) / 1_048_576L;
        return tenths / 10L + "." + tenths % 10L + "M";
    }

    // The whole line in one print, so that it is one write that other writers cannot split.
    private static String line(String text) {
        return PREFIX + text + System.lineSeparator();
    }

    private static PrintStream openOutput(String path) throws IOException {
        if (path == null) {
            return System.err;
        }
        try {
            return new PrintStream(new FileOutputStream(path, true), true, "UTF-8");
        } catch (UnsupportedEncodingException impossible) {
            throw new AssertionError(impossible);
        } catch (IOException e) {
            throw new IOException("cannot open " + path + " for appending: " + e.getMessage(), e);
        }
    }

    static final class Options {
        boolean bytes;
        boolean eager;
        String file;

        static Options parse(String agentArgs) {
            Options options = new Options();
            String rest = agentArgs == null ? "" : agentArgs;
            while (!rest.isEmpty()) {
                if (rest.startsWith(FILE_ARGUMENT)) {
                    // The path is the rest: it may hold commas.
                    options.file = rest.substring(FILE_ARGUMENT.length());
                    if (options.file.isEmpty()) {
                        throw new IllegalArgumentException(FILE_ARGUMENT + " needs a path: "
                                + FILE_ARGUMENT + "<path>, last");
                    }
                    break;
                }
                int comma = rest.indexOf(',');
                String word = comma < 0 ? rest : rest.substring(0, comma);
                if (word.equals(BYTES_ARGUMENT)) {
                    options.bytes = true;
                } else if (word.equals(EAGER_ARGUMENT)) {
                    options.eager = true;
                } else {
                    throw new IllegalArgumentException("unknown agent argument \"" + word
                            + "\": expected " + BYTES_ARGUMENT + ", " + EAGER_ARGUMENT + " and/or "
                            + FILE_ARGUMENT + "<path> (last), comma-separated");
                }
                rest = comma < 0 ? "" : rest.substring(comma + 1);
            }
            return options;
        }
    }

    // The watcher as an application of its own; it loads nothing itself.
    private static final class WatcherApplication extends ClassLoader {
        WatcherApplication(ClassLoader parent) {
            super(parent);
        }

        @Override
        public String toString() {
            return "kestrom-watch";
        }
    }

    // The uptime clock of -Xlog:gc, from System.nanoTime: read once against the runtime bean.
    private static final class Clock {
        private final long offset;

        Clock() {
            long uptimeNanos = ManagementFactory.getRuntimeMXBean().getUptime() * 1_000_000L;
            offset = uptimeNanos - System.nanoTime();
        }

        long uptimeNanos(long nanoTime) {
            return nanoTime + offset;
        }
    }

    // Added to on the listeners' thread; closed once by the shutdown hook.
    static final class Summary {
        // How long the hook gives the listeners' thread to print the lines it is behind on.
        private static final long CATCH_UP_NANOS = 1_000_000_000L;
        private final long countedAtStart;
        private long published;
        private long cycles;
        private long missed;
        private long named;
        private long samePause;
        private long uncounted;
        private boolean closed;

        Summary(long countedAtStart) {
            this.countedAtStart = countedAtStart;
        }

        /** The sum of the collector beans' counts now. */
        static long countedNow() {
            long total = 0;
            for (GarbageCollectorMXBean bean : ManagementFactory.getGarbageCollectorMXBeans()) {
                total += Math.max(0, bean.getCollectionCount());
            }
            return total;
        }

        /** Counts the completion, unless the summary was printed already. */
        synchronized boolean add(GCCompletion c) {
            if (closed) {
                return false;
            }
            published++;
            if (c.kind() == GCCompletion.Kind.CYCLE) {
                cycles++;
            }
            if (c.collectorName() == null) {
                uncounted++;
            } else {
                named++;
            }
            samePause += c.samePause().size();
            missed += c.missedBefore();
            notifyAll();
            return true;
        }

        /**
         * Waits (a moment at most) until the lines of the first {@code upTo} completions are
         * printed, and returns the summary; the later ones get no line.
         */
        synchronized String close(long upTo) {
            long deadline = System.nanoTime() + CATCH_UP_NANOS;
            long left;
            while (published < upTo && (left = deadline - System.nanoTime()) > 0) {
                try {
                    TimeUnit.NANOSECONDS.timedWait(this, left);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    break;
                }
            }
            closed = true;
            return describe();
        }

        // Adds up: what the beans counted since the watch began is what the lines named, what
        // they told as ended in the same pause, what they counted as missed, and what came too
        // late for a line. Pauses no bean counts are told apart: those that woke the watcher
        // have lines; those that woke nobody cannot be known at all.
        private String describe() {
            StringBuilder text = new StringBuilder("summary: ").append(published)
                    .append(" completions published (").append(published - cycles)
                    .append(" pauses, ").append(cycles).append(" cycles), ").append(missed)
                    .append(" missed; the VM's collector beans counted");
            long total = 0;
            StringBuilder each = new StringBuilder();
            for (GarbageCollectorMXBean bean : ManagementFactory.getGarbageCollectorMXBeans()) {
                long count = Math.max(0, bean.getCollectionCount());
                total += count;
                each.append(each.length() == 0 ? ": " : ", ").append(bean.getName()).append(' ')
                        .append(count);
            }
            long sinceStart = total - countedAtStart;
            long untold = sinceStart - named - samePause - missed;
            text.append(' ').append(total).append(each).append("; of the ").append(sinceStart)
                    .append(" since the watch began, ").append(named).append(" named on a line, ")
                    .append(samePause).append(" in the same pause as one, ").append(missed)
                    .append(" missed, ").append(untold).append(" after the last line; ")
                    .append(uncounted).append(" pauses no collector bean counts woke the watcher"
                            + " (G1's Remark and Cleanup on JDK 17, say), and those that woke"
                            + " nobody cannot be known");
            return text.toString();
        }
    }
}
