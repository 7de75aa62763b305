package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import java.lang.ref.WeakReference;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.Collections;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import java.util.function.LongConsumer;

/**
 * GCCompletionBroadcaster in applications that an application server deploys and undeploys, on
 * the agent road (the VM binds the natives of whichever loader defines JvmtiGlobalGCDetector from
 * the agent library). Each deployment is a URLClassLoader of its own over the library's jar (no
 * parent but the bootstrap loader), set as the context class loader of the threads that use it,
 * as servers do; it calls get(), waits in awaitNext() for a collection, adds and removes a
 * listener, and is then closed and dropped. While it waits, its broadcaster threads' context
 * class loader is the deployment's own (the loader that defined Kestrom there, so that a container
 * names them). After three deployments every loader must be collected and no kestrom-gc-* thread
 * left.
 *
 * <p>Arguments: {@code <mode> <jar>}; mode {@code shutdown} calls the static
 * GCCompletionBroadcaster.shutdown() before each undeployment, as a container's shutdown hook
 * would; mode {@code idle} does not, and the threads must end by themselves at the first
 * completion after nobody waits or listens (the collections of the check provide it).
 *
 * <p>Its ctest cases (tests/jvm/CMakeLists.txt), each once per JDK (.jdk17, ...):
 * <ul>
 *   <li>{@code shutdown}: jvm.broadcaster.redeploy_shutdown</li>
 *   <li>{@code idle}: jvm.broadcaster.redeploy_idle</li>
 * </ul>
 */
public final class RedeployCheck {

    private static final String BROADCASTER = "com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster";
    private static final int DEPLOYMENTS = 3;
    private static final long SECONDS = 30;

    public static void main(String[] args) throws Exception {
        check(args.length == 2, "usage: RedeployCheck shutdown|idle <jar>");
        boolean shutdown = args[0].equals("shutdown");
        check(shutdown || args[0].equals("idle"), "unknown mode '" + args[0] + "'");
        URL jar = Paths.get(args[1]).toUri().toURL();
        TestSupport.startDeadline("RedeployCheck " + args[0], 100);
        List<WeakReference<ClassLoader>> loaders = new ArrayList<>();
        for (int d = 1; d <= DEPLOYMENTS; d++) {
            loaders.add(deployUseAndUndeploy(d, jar, shutdown));
        }
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(SECONDS);
        int calls = 0;
        while (reachable(loaders) > 0 || !kestromThreads().isEmpty()) {
            if (System.nanoTime() - end > 0) {
                TestSupport.fail(reachable(loaders) + " of " + DEPLOYMENTS + " loaders still"
                        + " reachable and threads " + kestromThreads() + " still running after "
                        + calls + " System.gc() calls in " + SECONDS + " s");
            }
            System.gc();
            calls++;
            TestSupport.pause(20);
        }
        TestSupport.print("redeployments (" + args[0] + "): " + DEPLOYMENTS + " loaders collected,"
                + " no kestrom-gc-* thread left, after " + calls + " System.gc() call(s)");
        TestSupport.pass("RedeployCheck " + args[0]);
    }

    private static WeakReference<ClassLoader> deployUseAndUndeploy(int d, URL jar,
            boolean shutdown) throws Exception {
        URLClassLoader loader = new URLClassLoader(new URL[] {jar}, null);
        Thread.currentThread().setContextClassLoader(loader);
        Class<?> type = Class.forName(BROADCASTER, true, loader);
        check(type.getClassLoader() == loader, "the broadcaster came from another loader");
        Object broadcaster = type.getMethod("get").invoke(null);
        Method awaitNext = type.getMethod("awaitNext");

        final AtomicReference<Object> result = new AtomicReference<>();
        final CountDownLatch done = new CountDownLatch(1);
        Thread waiter = new Thread(() -> {
            try {
                result.set(awaitNext.invoke(broadcaster));
            } catch (Throwable e) {
                result.set(e);
            }
            done.countDown();
        }, "deployment-" + d + "-waiter");
        waiter.setContextClassLoader(loader);
        waiter.setDaemon(true);
        waiter.start();
        TestSupport.awaitCondition("deployment " + d + "'s waiter parked", SECONDS,
                () -> waiter.getState() == Thread.State.WAITING || !waiter.isAlive());
        TestSupport.awaitCondition("deployment " + d + "'s kestrom-gc-broadcaster thread", SECONDS,
                () -> {
                    for (Thread t : kestromThreads()) {
                        if (t.getName().equals("kestrom-gc-broadcaster")) {
                            return true;
                        }
                    }
                    return false;
                });
        boolean named = false;
        for (Thread t : kestromThreads()) {
            named |= t.getContextClassLoader() == loader;
        }
        check(named, "no kestrom-gc-* thread has the deployment's loader, which defined Kestrom"
                + " there, as its context class loader");
        TestSupport.collectUntil(done, 2000, SECONDS);
        TestSupport.join(Collections.singletonList(waiter), SECONDS);
        check(result.get() instanceof Long, "deployment " + d + ": awaitNext() ended with "
                + describe(result.get()));

        final AtomicLong calls = new AtomicLong();
        LongConsumer listener = figure -> calls.incrementAndGet();
        type.getMethod("addListener", LongConsumer.class).invoke(broadcaster, listener);
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(SECONDS);
        while (calls.get() == 0) {
            check(System.nanoTime() - end < 0, "deployment " + d + ": the listener not called");
            System.gc();
            TestSupport.pause(20);
        }
        type.getMethod("removeListener", LongConsumer.class).invoke(broadcaster, listener);

        if (shutdown) {
            type.getMethod("shutdown").invoke(null);
        }
        Thread.currentThread().setContextClassLoader(null);
        loader.close();
        TestSupport.print("deployment " + d + ": get(), awaitNext() returned " + result.get()
                + ", listener called, " + (shutdown ? "shutdown(), " : "") + "closed");
        return new WeakReference<ClassLoader>(loader);
    }

    private static int reachable(List<WeakReference<ClassLoader>> loaders) {
        int n = 0;
        for (WeakReference<ClassLoader> loader : loaders) {
            if (loader.get() != null) {
                n++;
            }
        }
        return n;
    }

    private static List<Thread> kestromThreads() {
        List<Thread> found = new ArrayList<>();
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().startsWith("kestrom-gc-") && t.isAlive()) {
                found.add(t);
            }
        }
        return found;
    }

    private static String describe(Object result) {
        if (result instanceof InvocationTargetException) {
            return String.valueOf(((InvocationTargetException) result).getCause());
        }
        return String.valueOf(result);
    }
}
