package com.orvik.nusk.pelq.kestrom.watch;

import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;
import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.io.UnsupportedEncodingException;

/**
 * A {@code -javaagent} that prints one line per completed garbage collection: its number, the
 * seconds since the watch began, and the heap in use after it, or that the VM measures no figure.
 * Any program can be watched without a change to its code:
 *
 * <pre>
 * java -agentpath:/path/to/libKestrom.so -javaagent:/path/to/kestrom.jar -jar app.jar
 * </pre>
 *
 * <p>Lines begin with {@code "kestrom-watch: "} and go to the standard error stream as it was when
 * the VM started (a later {@link System#setErr} by the program does not divert them), or, with the
 * agent argument {@code file=<path>}, are appended to that file. The library's own diagnostic lines
 * ({@code "PELQ: kestrom: "}) are untouched.
 *
 * <p>The lines are printed by a listener of {@link GCCompletionBroadcaster}, on its daemon thread,
 * so the watched program's own use of the broadcaster shares the one native waiter. Numbers count
 * the collections that thread saw: one that completes while it is not waiting in the library (the
 * second of two back-to-back {@code System.gc()} calls, say, or one just before the VM exits) is
 * not seen, as for any caller of {@link JvmtiGlobalGCDetector#waitForGCCompletion()}.
 */
public final class GcWatcher {

    static final String PREFIX = "kestrom-watch: ";
    private static final String FILE_ARGUMENT = "file=";

    private GcWatcher() {
    }

    /**
     * Entry of {@code -javaagent}. Never throws: a watch that cannot start says why in one line
     * and the program runs unwatched.
     *
     * @param agentArgs empty for standard error, or {@code file=<path>}
     */
    public static void premain(String agentArgs) {
        final long start = System.nanoTime();
        final PrintStream out;
        try {
            out = openOutput(agentArgs);
        } catch (IllegalArgumentException | IOException e) {
            System.err.println(PREFIX + "not watching: " + e.getMessage());
            return;
        }
        final GCCompletionBroadcaster broadcaster;
        try {
            int status = JvmtiGlobalGCDetector.init();
            if (status != JvmtiGlobalGCDetector.SETUP_OK) {
                out.print(line("not watching: set-up failed, init() returned " + status + " ("
                        + JvmtiGlobalGCDetector.describe(status) + ")"));
                return;
            }
            broadcaster = GCCompletionBroadcaster.get();
        } catch (LinkageError e) {
            // UnsatisfiedLinkError from loading the library, or NoClassDefFoundError after it.
            out.print(line("not watching: " + e));
            return;
        }
        out.print(line("watching garbage collections; times in seconds since the watch began"));
        broadcaster.addListener(heapUsed -> {
            long sinceStart = System.nanoTime() - start;
            out.print(line(describeCompletion(broadcaster.completions(), sinceStart, heapUsed)));
        });
    }

    // Plain string building rather than String.format: the first format call loads many classes,
    // and while this thread is busy it is not waiting in the library, so it would miss the
    // collections that complete meanwhile.
    static String describeCompletion(long number, long nanosSinceStart, long heapUsed) {
        long millis = nanosSinceStart / 1_000_000L;
        String fraction = Long.toString(1000L + millis % 1000L).substring(1);
        return "collection " + number + " at " + millis / 1000L + "." + fraction
                + " s, heap in use after it: "
                + (heapUsed == -1 ? "not measured by this VM (-1)" : Long.toString(heapUsed));
    }

    // The whole line in one print, so that it is one write that other writers cannot split.
    private static String line(String text) {
        return PREFIX + text + System.lineSeparator();
    }

    private static PrintStream openOutput(String agentArgs) throws IOException {
        if (agentArgs == null || agentArgs.isEmpty()) {
            return System.err;
        }
        if (agentArgs.startsWith(FILE_ARGUMENT) && agentArgs.length() > FILE_ARGUMENT.length()) {
            String path = agentArgs.substring(FILE_ARGUMENT.length());
            try {
                return new PrintStream(new FileOutputStream(path, true), true, "UTF-8");
            } catch (UnsupportedEncodingException impossible) {
                throw new AssertionError(impossible);
            } catch (IOException e) {
                throw new IOException("cannot open " + path + " for appending: " + e.getMessage(),
                        e);
            }
        }
        throw new IllegalArgumentException("unknown agent argument \"" + agentArgs
                + "\": expected nothing (standard error) or " + FILE_ARGUMENT + "<path>");
    }
}
