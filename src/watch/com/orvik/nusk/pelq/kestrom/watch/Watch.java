package com.orvik.nusk.pelq.kestrom.watch;

import com.orvik.nusk.pelq.kestrom.GCCompletion;
import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;
import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

import java.io.PrintStream;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.util.concurrent.TimeUnit;

/**
 * The watch that {@link GcWatcher} starts: the library's set-up, the lines and the summary. Apart
 * from the agent's class, since the VM verifies a class whole before premain runs: premain then
 * names none of the library's classes, and opening the library's jar and loading them is left to
 * the set-up, beside main by default.
 */
final class Watch {

    private Watch() {
    }

    /**
     * Sets the library up and prints from then on; never throws. {@code startup} is null in
     * premain, else the set-up stops where the VM's exit overtook it.
     */
    static void start(GcWatcher.Options options, PrintStream out,
            GcWatcher.Startup startup) {
        final GCCompletionBroadcaster broadcaster;
        // Before the broadcaster's own first reading of the counts: what comes between is missed
        // on the first line, and counted here too.
        final long countedBefore = Summary.countedNow();
        try {
            int status = JvmtiGlobalGCDetector.init();
            if (status != JvmtiGlobalGCDetector.SETUP_OK) {
                GcWatcher.notWatching(out, startup, "set-up failed, init() returned " + status
                        + " (" + JvmtiGlobalGCDetector.describe(status) + ")");
                return;
            }
            broadcaster = GCCompletionBroadcaster.get();
        } catch (LinkageError | IllegalStateException e) {
            // UnsatisfiedLinkError from loading the library, or NoClassDefFoundError after it.
            GcWatcher.notWatching(out, startup, String.valueOf(e));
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
        out.print(GcWatcher.line("watching garbage collections; [uptime in seconds, as -Xlog:gc]"));
        try {
            broadcaster.addCompletionListener(completion -> {
                // Under the summary's lock: no line comes after the summary.
                synchronized (summary) {
                    if (summary.add(completion)) {
                        out.print(GcWatcher.line(describe(completion,
                                clock.uptimeNanos(completion.nanoTime()), options.bytes)));
                    }
                }
            });
        } catch (RuntimeException | LinkageError e) {
            out.print(GcWatcher.line("not watching: " + e));
            return;
        } finally {
            self.setContextClassLoader(before);
        }
        final Thread hook = new Thread(
                () -> out.print(GcWatcher.line(summary.close(broadcaster.completions()))),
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
            out.print(GcWatcher.line("no JMX view: " + refused.getMessage()));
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
