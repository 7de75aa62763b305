package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import java.io.IOException;
import java.io.UncheckedIOException;
import java.lang.ref.WeakReference;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.atomic.AtomicLong;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The JNI road with class loaders that come and go, as application servers use them. Each
 * deployment is a URLClassLoader of its own over the library's jar (no parent but the bootstrap
 * loader, so the class path's copy of the jar is never used): it loads the library from
 * java.library.path, calls init(), waits for one collection, and is then closed and dropped
 * until it is collected and the JDK has unloaded the library (dlclose). The VM's callbacks stay
 * registered all the while, so the library must stay mapped.
 *
 * <p>Arguments: {@code <mode> <jar> <library log> [<status>]}, where the library log is the file
 * that {@code -Xlog:library=info:file=...} writes (the JDK says there when it loaded and unloaded
 * the library), and status is the code every init() must return, 0 unless given. With 0 every
 * wait returns -1, or a figure of 0 or more under the extension emulator; with a failure code
 * every wait returns -1 at once.
 *
 * <ul>
 *   <li>{@code unload}: one deployment; after the unload further collections complete, the VM
 *       lives on, and the library is still mapped, one copy at the very same addresses;</li>
 *   <li>{@code redeploy}: three deployments one after the other, each once the one before has
 *       been unloaded: each finds the same mapped copy and so the same record, init() returns
 *       the first deployment's code at once (that set-up's, not a new one's) and waits work.</li>
 * </ul>
 *
 * <p>Its ctest cases (tests/jvm/CMakeLists.txt), each once per JDK (.jdk17, ...):
 * <ul>
 *   <li>{@code unload}: jvm.unload</li>
 *   <li>{@code redeploy}: jvm.redeploy, jvm.redeploy_emulated and, with status 6,
 *       jvm.redeploy_failed_set_up</li>
 * </ul>
 */
public final class UnloadCheck {

    private static final String DETECTOR = "com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector";
    private static final String LIBRARY_FILE = "/libKestrom.so";
    private static final int REDEPLOYMENTS = 3;
    private static final int COLLECTIONS_AFTER_UNLOAD = 5;
    private static final long SECONDS = 30;

    private static URL jar;
    private static Path libraryLog;
    private static int expectedStatus;

    public static void main(String[] args) throws Exception {
        String mode = args.length > 0 ? args[0] : "";
        check(args.length == 3 || args.length == 4,
                "usage: UnloadCheck <mode> <jar> <library log> [<status>]");
        jar = Paths.get(args[1]).toUri().toURL();
        libraryLog = Paths.get(args[2]);
        expectedStatus = args.length == 4 ? Integer.parseInt(args[3]) : 0;
        TestSupport.startDeadline("UnloadCheck " + mode, 120);
        switch (mode) {
            case "unload":
                checkUnload();
                break;
            case "redeploy":
                checkRedeploy();
                break;
            default:
                TestSupport.fail("unknown mode '" + mode + "'");
        }
        TestSupport.pass("UnloadCheck " + mode);
    }

    private static void checkUnload() {
        deployUseAndDrop(1);
        TestSupport.print("after the unload: " + COLLECTIONS_AFTER_UNLOAD
                + " collections survived, library still mapped: one copy, same addresses");
    }

    private static void checkRedeploy() {
        List<String> first = deployUseAndDrop(1);
        for (int n = 2; n <= REDEPLOYMENTS; n++) {
            List<String> mapped = deployUseAndDrop(n);
            check(mapped.equals(first), "deployment " + n + " found the library mapped as "
                    + mapped + ", the first one as " + first);
        }
        System.gc();
        TestSupport.print("redeployments: " + REDEPLOYMENTS + " loaders, each init() "
                + expectedStatus + " and a wait " + (expectedStatus == 0 ? "woken" : "refused")
                + "; one copy of the library at the same addresses throughout");
    }

    /**
     * One deployment, from a new loader to the JDK's unload of the library, after which further
     * collections complete and the library must still be mapped just as it was while the
     * deployment held it.
     *
     * @return the library's mappings
     */
    private static List<String> deployUseAndDrop(int n) {
        int unloadsBefore = unloadCount();
        Dropped dropped = deployAndUse(n);
        TestSupport.awaitCondition("deployment " + n + "'s loader collected", SECONDS, () -> {
            System.gc();
            return dropped.loader.get() == null;
        });
        // The JDK unloads the library on its cleaner thread, soon after the collection.
        TestSupport.awaitCondition("the JDK to unload the library of deployment " + n
                + " (an \"Unloaded library\" line for it in " + libraryLog + ")", SECONDS,
                () -> unloadCount() > unloadsBefore);
        // Each collection calls the callbacks that the VM still holds.
        for (int i = 0; i < COLLECTIONS_AFTER_UNLOAD; i++) {
            System.gc();
        }
        List<String> after = libraryMappings();
        check(after.equals(dropped.mappings), "deployment " + n + ": after the JDK's unload the"
                + " library is mapped as " + after + ", while loaded it was " + dropped.mappings);
        TestSupport.print("deployment " + n + ": loader collected, library unloaded by the JDK"
                + " and still mapped after " + COLLECTIONS_AFTER_UNLOAD + " more collections");
        return after;
    }

    /** A deployment that has been closed and dropped. */
    private static final class Dropped {
        final WeakReference<ClassLoader> loader;
        final List<String> mappings;

        Dropped(WeakReference<ClassLoader> loader, List<String> mappings) {
            this.loader = loader;
            this.mappings = mappings;
        }
    }

    /** Everything that refers to the loader stays in this frame, so that it can be collected. */
    private static Dropped deployAndUse(int n) {
        URLClassLoader loader = new URLClassLoader(new URL[] {jar}, null);
        List<String> mappings = Collections.emptyList();
        try {
            Class<?> detector = Class.forName(DETECTOR, true, loader);
            Method init = detector.getMethod("init");
            Method waitForGCCompletion = detector.getMethod("waitForGCCompletion");
            for (int call = 1; call <= 2; call++) {
                int status = (Integer) init.invoke(null);
                check(status == expectedStatus, "deployment " + n + ": init() call " + call
                        + " returned " + status + ", expected " + expectedStatus);
            }
            String waited;
            if (expectedStatus == 0) {
                long figure = waitOnce(waitForGCCompletion);
                boolean measured = !TestSupport.vmMeasuresNoFigure();
                check(measured ? figure >= 0 : figure == -1, "deployment " + n + ": the wait"
                        + " returned " + figure + ", expected " + (measured ? "a figure" : "-1"));
                waited = "wait woken with figure " + (measured ? "measured" : "-1");
            } else {
                // Without a successful set-up a wait returns at once; the deadline catches a hang.
                long figure = (Long) waitForGCCompletion.invoke(null);
                check(figure == -1, "deployment " + n + ": the wait returned " + figure);
                waited = "wait returned -1 at once";
            }
            mappings = libraryMappings();
            check(mappedFiles(mappings) == 1, "deployment " + n + ": the library is mapped as "
                    + mappings);
            TestSupport.print("deployment " + n + ": init() " + expectedStatus + " "
                    + expectedStatus + ", " + waited);
            loader.close();
        } catch (ReflectiveOperationException | IOException e) {
            TestSupport.fail("deployment " + n + ": " + describe(e));
        }
        return new Dropped(new WeakReference<>(loader), mappings);
    }

    /** Runs one waitForGCCompletion on a thread of its own, collecting until it returns. */
    private static long waitOnce(Method waitForGCCompletion) {
        AtomicLong figure = new AtomicLong(Long.MIN_VALUE);
        CountDownLatch done = new CountDownLatch(1);
        Thread waiter = TestSupport.startThread("waiter", () -> {
            try {
                figure.set((Long) waitForGCCompletion.invoke(null));
            } catch (ReflectiveOperationException e) {
                TestSupport.fail("waitForGCCompletion: " + describe(e));
            }
            done.countDown();
        });
        TestSupport.awaitAllInNativeWait(Collections.singletonList(waiter), SECONDS);
        TestSupport.collectUntil(done, 2000, SECONDS);
        TestSupport.join(Collections.singletonList(waiter), SECONDS);
        return figure.get();
    }

    private static String describe(Exception e) {
        Throwable cause = e instanceof InvocationTargetException ? e.getCause() : e;
        return String.valueOf(cause);
    }

    /** The lines of /proc/self/maps that map the library: addresses, offsets, device, inode. */
    private static List<String> libraryMappings() {
        try {
            List<String> lines = new ArrayList<>();
            for (String line : Files.readAllLines(Paths.get("/proc/self/maps"))) {
                if (line.endsWith(LIBRARY_FILE)) {
                    lines.add(line.trim().replaceAll("\\s+", " "));
                }
            }
            return lines;
        } catch (IOException e) {
            throw new UncheckedIOException(e);
        }
    }

    /** The number of distinct files (device, inode, path) among mappings. */
    private static long mappedFiles(List<String> mappings) {
        return mappings.stream().map(line -> line.split(" ", 4)[3]).distinct().count();
    }

    private static final String UNLOADED = "Unloaded library with handle ";
    private static final Pattern LOADED =
            Pattern.compile("Loaded library .*" + Pattern.quote(LIBRARY_FILE) + ", handle (\\S+)");

    /**
     * The JDK's unloads of the library so far, from its library log: "Unloaded library with
     * handle H" lines whose handle H an earlier "Loaded library .../libKestrom.so, handle H" line
     * named.
     */
    private static int unloadCount() {
        List<String> lines;
        try {
            lines = Files.readAllLines(libraryLog);
        } catch (IOException e) {
            return 0; // not written yet
        }
        List<String> handles = new ArrayList<>();
        int unloads = 0;
        for (String line : lines) {
            Matcher loaded = LOADED.matcher(line);
            if (loaded.find()) {
                handles.add(loaded.group(1));
                continue;
            }
            int at = line.indexOf(UNLOADED);
            if (at >= 0 && handles.contains(line.substring(at + UNLOADED.length()).trim())) {
                unloads++;
            }
        }
        return unloads;
    }
}
