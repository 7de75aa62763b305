package com.orvik.nusk.pelq.kestrom.watch;

import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.io.UnsupportedEncodingException;
import java.lang.instrument.Instrumentation;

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
    // loaded from the first copy on its path; the first call claims the watch. A plain field
    // under the class's lock: an AtomicBoolean would bring up the VarHandle classes before main.
    private static boolean claimed;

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
        premain(agentArgs, null);
    }

    /**
     * Entry of {@code -javaagent}, as {@link #premain(String)}; the VM calls this form. It looks
     * for it first, and where it is missing the message of the NoSuchMethodException it builds
     * brings up streams and a spun lambda class before main.
     *
     * @param agentArgs as for {@link #premain(String)}
     * @param instrumentation unused
     */
    public static void premain(String agentArgs, Instrumentation instrumentation) {
        if (!claim()) {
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
            watch(options, out, null);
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
                watch(options, out, startup);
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

    private static synchronized boolean claim() {
        boolean first = !claimed;
        claimed = true;
        return first;
    }

    // Watch links against the library's jar (this jar's Class-Path): where that is missing, the
    // one line says so, as for any other set-up that fails.
    private static void watch(Options options, PrintStream out, Startup startup) {
        try {
            Watch.start(options, out, startup);
        } catch (LinkageError e) {
            notWatching(out, startup, String.valueOf(e));
        }
    }

    /** Whether the set-up beside main got as far as its summary before the VM began to exit. */
    static final class Startup {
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
    static void notWatching(PrintStream out, Startup startup, String why) {
        if (startup == null || startup.up()) {
            out.print(line("not watching: " + why));
        }
    }

    // The whole line in one print, so that it is one write that other writers cannot split.
    static String line(String text) {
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

}
