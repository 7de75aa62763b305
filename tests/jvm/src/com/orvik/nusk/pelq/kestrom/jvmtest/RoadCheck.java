package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import com.orvik.nusk.pelq.kestrom.JvmtiGlobalGCDetector;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.TreeSet;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.atomic.AtomicIntegerArray;
import java.util.concurrent.atomic.AtomicLongArray;

/**
 * The two roads into the library.
 *
 * <ul>
 *   <li>{@code agent}: the VM was started with -agentpath, so set-up ran in the OnLoad phase and
 *       init() only reports it;</li>
 *   <li>{@code jni}: no agent; before init() no set-up has run (a wait returns -1 at once), the
 *       first init() runs it in the live phase, later calls report the same code;</li>
 *   <li>{@code jni-concurrent}: no agent; many threads make their first init() call at the same
 *       moment and all get SETUP_OK;</li>
 *   <li>{@code agent-and-load}: -agentpath, and the program loads the same library from
 *       java.library.path as well: the process holds one copy of it (one state record), so init()
 *       reports the agent's set-up and runs none of its own.</li>
 * </ul>
 * In every mode waiters then wake on System.gc().
 *
 * <p>Its ctest cases (tests/jvm/CMakeLists.txt), each once per JDK (.jdk17, ...):
 * <ul>
 *   <li>{@code agent}: jvm.agent_road, jvm.agent_options.&lt;options&gt; and
 *       jvm.native_loading.denied_agent_road (loading.cmake)</li>
 *   <li>{@code jni}: jvm.jni_road, jvm.jar_road and jvm.jni_without_native_access</li>
 *   <li>{@code jni-concurrent}: jvm.jni_concurrent_init and jvm.jni_concurrent_init_emulated</li>
 *   <li>{@code agent-and-load}: jvm.agent_and_jni_library</li>
 * </ul>
 */
public final class RoadCheck {

    private static final int CONCURRENT_CALLERS = 64;
    private static final int WAITERS = 4;

    public static void main(String[] args) throws Exception {
        String mode = args.length > 0 ? args[0] : "";
        TestSupport.startDeadline("RoadCheck " + mode, 60);
        switch (mode) {
            case "agent":
                checkInit();
                break;
            case "jni":
                // No set-up yet: the library answers a wait at once with "no figure".
                long early = JvmtiGlobalGCDetector.waitForGCCompletion();
                check(early == -1, "a wait before init() returned " + early + ", expected -1");
                TestSupport.print("wait before init: returned -1 at once (no set-up yet)");
                checkInit();
                break;
            case "jni-concurrent":
                checkConcurrentFirstInit();
                break;
            case "agent-and-load":
                System.loadLibrary(JvmtiGlobalGCDetector.LIBRARY_NAME);
                checkInit();
                checkOneCopyMapped();
                break;
            default:
                TestSupport.fail("unknown mode '" + mode + "'");
        }
        checkWaitersWake();
        TestSupport.pass("RoadCheck " + mode);
    }

    private static void checkInit() {
        for (int call = 1; call <= 3; call++) {
            int status = JvmtiGlobalGCDetector.init();
            check(status == JvmtiGlobalGCDetector.SETUP_OK, "init() call " + call + " returned "
                    + status + ": " + JvmtiGlobalGCDetector.describe(status));
        }
        TestSupport.print("init: 0 0 0");
    }

    /** The library file is mapped once: the agent and the JNI library are one copy. */
    private static void checkOneCopyMapped() throws IOException {
        Path maps = Paths.get("/proc/self/maps");
        if (!Files.isReadable(maps)) {
            // Linux always has it: there a missing file is a broken check, not a skip.
            check(!System.getProperty("os.name", "").startsWith("Linux"),
                    "cannot read " + maps + " to count the library's copies");
            TestSupport.print("library copies: not checked (no /proc/self/maps)");
            return;
        }
        String file = System.mapLibraryName(JvmtiGlobalGCDetector.LIBRARY_NAME);
        Set<String> copies = new TreeSet<>();
        for (String line : Files.readAllLines(maps)) {
            String[] fields = line.trim().split("\\s+", 6);
            if (fields.length == 6 && fields[5].endsWith("/" + file)) {
                copies.add(fields[3] + " " + fields[4] + " " + fields[5]); // device, inode, path
            }
        }
        check(copies.size() == 1,
                "the library is mapped as " + copies.size() + " files: " + copies);
        TestSupport.print("library copies: 1");
    }

    private static void checkConcurrentFirstInit() throws InterruptedException {
        final CyclicBarrier start = new CyclicBarrier(CONCURRENT_CALLERS);
        final AtomicIntegerArray results = new AtomicIntegerArray(CONCURRENT_CALLERS);
        List<Thread> callers = new ArrayList<>();
        for (int i = 0; i < CONCURRENT_CALLERS; i++) {
            final int index = i;
            results.set(index, Integer.MIN_VALUE);
            callers.add(TestSupport.startThread("init-caller-" + i, () -> {
                try {
                    start.await();
                } catch (Exception e) {
                    TestSupport.fail("init caller could not start: " + e);
                }
                results.set(index, JvmtiGlobalGCDetector.init());
            }));
        }
        TestSupport.join(callers, 30);
        for (int i = 0; i < CONCURRENT_CALLERS; i++) {
            check(results.get(i) == JvmtiGlobalGCDetector.SETUP_OK,
                    "concurrent first init() call " + i + " returned " + results.get(i));
        }
        check(JvmtiGlobalGCDetector.init() == JvmtiGlobalGCDetector.SETUP_OK,
                "init() after the concurrent calls did not return 0");
        TestSupport.print("concurrent first init: " + CONCURRENT_CALLERS + " callers, all 0");
    }

    private static void checkWaitersWake() {
        final AtomicLongArray figures = new AtomicLongArray(WAITERS);
        final CountDownLatch done = new CountDownLatch(WAITERS);
        final long collectionsBefore = TestSupport.collectionCount();
        List<Thread> waiters = new ArrayList<>();
        for (int i = 0; i < WAITERS; i++) {
            final int index = i;
            waiters.add(TestSupport.startThread("waiter-" + i, () -> {
                figures.set(index, JvmtiGlobalGCDetector.waitForGCCompletion());
                done.countDown();
            }));
        }
        TestSupport.awaitAllInNativeWait(waiters, 30);
        check(done.getCount() == WAITERS || TestSupport.collectionCount() != collectionsBefore,
                "a waiter returned before any collection");
        int calls = TestSupport.collectUntil(done, 2000, 30);
        for (int i = 0; i < WAITERS; i++) {
            long figure = figures.get(i);
            if (TestSupport.vmMeasuresNoFigure()) {
                check(figure == -1, "waiter " + i + " returned " + figure + ", expected -1");
            }
        }
        TestSupport.print("waiters: " + WAITERS + " woken after " + calls
                + " System.gc() call(s), figure " + figures.get(0));
    }
}
