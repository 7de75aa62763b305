package com.orvik.nusk.pelq.kestrom.watch;

import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;
import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

import java.io.FileOutputStream;
import java.io.IOException;
import java.io.PrintStream;
import java.io.UnsupportedEncodingException;
import java.util.Locale;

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
 * so the watched program's own use of the broadcaster shares the one native waiter.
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
            double seconds = (System.nanoTime() - start) / 1e9;
            out.print(line(describeCompletion(broadcaster.completions(), seconds, heapUsed)));
        });
    }

    static String describeCompletion(long number, double seconds, long heapUsed) {
        String figure = heapUsed == -1
                ? "not measured by this VM (-1)"
                : Long.toString(heapUsed);
        return String.format(Locale.ROOT, "collection %d at %.3f s, heap in use after it: %s",
                number, seconds, figure);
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
