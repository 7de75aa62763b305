package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import java.lang.management.ManagementFactory;
import java.lang.ref.WeakReference;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicLong;
import java.util.concurrent.atomic.AtomicReference;
import javax.management.MBeanServer;
import javax.management.ObjectName;

/**
 * GCCompletionBroadcaster where several applications share one VM, each with a class loader of
 * its own as an application server makes them, on the agent road. Arguments:
 * {@code <mode> <library jar> <this program's jar>}. Modes:
 * <ul>
 *   <li>{@code stopped-loader}: a deployment bundles the library (its loader defines it) and its
 *       loader then refuses every class, as a server's does once the application is stopped.
 *       First a listener added and removed before any collection; then one that is called, keeps
 *       being called after the loader refuses, and is removed. Each time the threads must end and
 *       the loader be collected.</li>
 *   <li>{@code pinning}: the library in a shared parent loader, two applications below it. The
 *       first starts the threads from its own code (on JDK 17 a new thread inherits its creator's
 *       access-control context), lets three threads of its own wait once and end, removes its
 *       listener and is dropped while the second keeps listening: the first's loader must be
 *       collected meanwhile.</li>
 *   <li>{@code beside}: the shared parent again; the first application calls shutdown() while
 *       both listen and wait: its wait ends with IllegalStateException at once and its listener is
 *       no longer called, while the second's wait and listener go on; the first, redeployed, works
 *       again, and the view stays while one of them holds it.</li>
 *   <li>{@code views}: three copies of the library (three loaders) each register the JMX view: the
 *       first under the plain name, the others under names of their own; after a copy's
 *       shutdown() its view comes back on registerMBean() and its figures move.</li>
 *   <li>{@code idle}: after the last listener is removed, the last view unregistered, shutdown(),
 *       or timed waits that timed out, the threads end without any collection.</li>
 * </ul>
 */
public final class SharedCheck {

    private static final String BROADCASTER = "com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster";
    private static final String APP = "com.orvik.nusk.pelq.kestrom.jvmtest.SharedApp";
    private static final String MBEAN = "com.orvik.nusk.pelq.kestrom:type=GCCompletions";
    private static final long SECONDS = 30;

    private static URL libraryJar;
    private static URL appJar;

    public static void main(String[] args) throws Exception {
        check(args.length == 3, "usage: SharedCheck <mode> <library jar> <this program's jar>");
        libraryJar = Paths.get(args[1]).toUri().toURL();
        appJar = Paths.get(args[2]).toUri().toURL();
        TestSupport.startDeadline("SharedCheck " + args[0], 120);
        switch (args[0]) {
            case "stopped-loader":
                stoppedLoader();
                break;
            case "pinning":
                pinning();
                break;
            case "beside":
                beside();
                break;
            case "views":
                views();
                break;
            case "idle":
                idle();
                break;
            default:
                TestSupport.fail("unknown mode '" + args[0] + "'");
        }
        TestSupport.pass("SharedCheck " + args[0]);
    }

    // ---- stopped-loader

    /** A deployment's loader: refuses every class, JDK classes too, once stopped. */
    static final class StoppableLoader extends URLClassLoader {
        volatile boolean stopped;

        StoppableLoader(URL... urls) {
            super(urls, null);
        }

        @Override
        protected Class<?> loadClass(String name, boolean resolve) throws ClassNotFoundException {
            if (stopped) {
                throw new ClassNotFoundException(name + ": this application instance has been"
                        + " stopped");
            }
            return super.loadClass(name, resolve);
        }
    }

    private static void stoppedLoader() throws Exception {
        WeakReference<ClassLoader> first = deployAndStop(false);
        awaitGone("listener removed before any collection, then the loader stopped", first);
        WeakReference<ClassLoader> second = deployAndStop(true);
        awaitGone("listener called after the loader stopped, then removed", second);
    }

    private static WeakReference<ClassLoader> deployAndStop(boolean calledAfterStop)
            throws Exception {
        StoppableLoader loader = new StoppableLoader(libraryJar, appJar);
        Class<?> app = Class.forName(APP, true, loader);
        Method unlisten = app.getMethod("unlisten");
        AtomicLong calls = (AtomicLong) call(app, "listen");
        if (calledAfterStop) {
            TestSupport.collectUntil("the deployment's listener called", () -> calls.get() > 0);
            loader.stopped = true;
            final long atStop = calls.get();
            TestSupport.collectUntil("the listener called 3 times after its loader stopped",
                    () -> calls.get() >= atStop + 3);
            TestSupport.print("stopped loader: listener called " + (calls.get() - atStop)
                    + " times after the loader refused every class");
            invoke(unlisten);
        } else {
            invoke(unlisten);
            loader.stopped = true;
        }
        loader.close();
        return new WeakReference<ClassLoader>(loader);
    }

    // ---- pinning

    private static void pinning() throws Exception {
        URLClassLoader shared = new URLClassLoader(new URL[] {libraryJar}, null);
        Class<?> second = Class.forName(APP, true,
                new URLClassLoader(new URL[] {appJar}, shared));
        AtomicReference<AtomicLong> secondCalls = new AtomicReference<>();
        WeakReference<ClassLoader> first = firstApplication(shared, second, secondCalls);
        final long before = secondCalls.get().get();
        awaitGone("the first application, while the second keeps the threads", first);
        check(secondCalls.get().get() > before, "the second application's listener was not"
                + " called meanwhile");
        check(!kestromThreads().isEmpty(), "no kestrom-gc-* thread while the second listens");
        TestSupport.print("pinning: the first application's loader collected while the second's"
                + " listener was called " + (secondCalls.get().get() - before) + " times");
    }

    // The first application starts the threads from its own code; the second, which then keeps
    // them running, is added once they run.
    private static WeakReference<ClassLoader> firstApplication(URLClassLoader shared,
            Class<?> second, AtomicReference<AtomicLong> secondCalls) throws Exception {
        URLClassLoader loader = new URLClassLoader(new URL[] {appJar}, shared);
        Class<?> app = Class.forName(APP, true, loader);
        check(kestromThreads().isEmpty(), "kestrom-gc-* threads before the first application");
        AtomicLong calls = (AtomicLong) call(app, "listen");
        secondCalls.set((AtomicLong) call(second, "listen"));
        List<Thread> waiters = new ArrayList<>();
        List<AtomicReference<Object>> results = new ArrayList<>();
        for (int i = 0; i < 3; i++) {
            AtomicReference<Object> result = new AtomicReference<>();
            results.add(result);
            waiters.add(startWaiter(app, "first-app-waiter-" + i, result));
        }
        TestSupport.collectUntil("the first application's waiters done and its listener called",
                () -> calls.get() > 0 && !waiters.get(0).isAlive() && !waiters.get(1).isAlive()
                        && !waiters.get(2).isAlive());
        for (AtomicReference<Object> r : results) {
            check(r.get() instanceof Long, "a first-application waiter ended with " + r.get());
        }
        invoke(app.getMethod("unlisten"));
        loader.close();
        return new WeakReference<ClassLoader>(loader);
    }

    // ---- beside

    private static void beside() throws Exception {
        URLClassLoader shared = new URLClassLoader(new URL[] {libraryJar}, null);
        Class<?> one = Class.forName(APP, true, new URLClassLoader(new URL[] {appJar}, shared));
        Class<?> two = Class.forName(APP, true, new URLClassLoader(new URL[] {appJar}, shared));
        AtomicLong oneCalls = (AtomicLong) call(one, "listen");
        AtomicLong twoCalls = (AtomicLong) call(two, "listen");
        String name = (String) call(one, "registerMBean");
        check(name.equals(MBEAN), "the view of the shared copy is " + name);
        check(name.equals(call(two, "registerMBean")), "two applications of one copy, two views");
        TestSupport.collectUntil("both listeners called",
                () -> oneCalls.get() > 0 && twoCalls.get() > 0);
        AtomicReference<Object> oneResult = new AtomicReference<>();
        AtomicReference<Object> twoResult = new AtomicReference<>();
        Thread oneWaiter = startWaiter(one, "one-waiter", oneResult);
        Thread twoWaiter = startWaiter(two, "two-waiter", twoResult);
        TestSupport.awaitCondition("both waiters parked", SECONDS,
                () -> oneWaiter.getState() == Thread.State.WAITING
                        && twoWaiter.getState() == Thread.State.WAITING);

        call(one, "shutdown");
        long oneAtShutdown = oneCalls.get();
        long twoAtShutdown = twoCalls.get();
        // No collection needed: the ended wait ends at once.
        TestSupport.awaitCondition("the first application's wait ended", SECONDS,
                () -> !oneWaiter.isAlive());
        check(oneResult.get() instanceof IllegalStateException,
                "the first application's wait ended with " + oneResult.get());
        check(twoWaiter.isAlive() && twoResult.get() == null, "the second application's wait"
                + " ended with the first's shutdown(): " + twoResult.get());
        check(isRegistered(MBEAN), "the view went with the first application's shutdown(),"
                + " while the second holds it");
        TestSupport.collectUntil("the second application's wait and 3 calls of its listener",
                () -> !twoWaiter.isAlive() && twoCalls.get() >= twoAtShutdown + 3);
        check(twoResult.get() instanceof Long, "the second application's wait ended with "
                + twoResult.get());
        // A delivery under way at the shutdown() may still reach the removed listener once.
        check(oneCalls.get() <= oneAtShutdown + 1, "the first application's listener was called "
                + (oneCalls.get() - oneAtShutdown) + " times after its shutdown()");
        TestSupport.print("beside: after the first application's shutdown(), its wait: "
                + ((Throwable) oneResult.get()).getClass().getSimpleName() + "; the second's"
                + " wait returned and its listener was called "
                + (twoCalls.get() - twoAtShutdown) + " times");

        // The first application redeployed: a new loader, and everything works again.
        Class<?> again = Class.forName(APP, true, new URLClassLoader(new URL[] {appJar}, shared));
        AtomicLong againCalls = (AtomicLong) call(again, "listen");
        check(MBEAN.equals(call(again, "registerMBean")), "the redeployed view has another name");
        TestSupport.collectUntil("the redeployed application's listener called",
                () -> againCalls.get() > 0);
        call(two, "shutdown");
        check(isRegistered(MBEAN), "the view went with the second's shutdown(), while the"
                + " redeployed application holds it");
        call(again, "unregisterMBean");
        check(!isRegistered(MBEAN), "the view stayed after the last application unregistered");
        call(again, "shutdown");
        TestSupport.awaitCondition("the threads ended after the last application's shutdown()",
                SECONDS, () -> kestromThreads().isEmpty());
        TestSupport.print("beside: redeployed, listener called; the view stayed until the last"
                + " application let it go; no thread left");
    }

    // ---- views

    private static void views() throws Exception {
        List<Class<?>> copies = new ArrayList<>();
        List<String> names = new ArrayList<>();
        for (int i = 0; i < 3; i++) {
            URLClassLoader loader = new URLClassLoader(new URL[] {libraryJar, appJar}, null);
            copies.add(Class.forName(APP, true, loader));
            names.add((String) call(copies.get(i), "registerMBean"));
        }
        check(names.get(0).equals(MBEAN), "the first copy's view is " + names.get(0));
        for (int i = 0; i < 3; i++) {
            check(isRegistered(names.get(i)), names.get(i) + " not registered");
            for (int j = 0; j < i; j++) {
                check(!names.get(i).equals(names.get(j)), "two copies, one name " + names.get(i));
            }
        }
        check(names.get(1).startsWith(MBEAN + ",copy="), "the second copy's view is "
                + names.get(1));
        TestSupport.print("views: " + names);

        Class<?> second = copies.get(1);
        call(second, "shutdown");
        check(!isRegistered(names.get(1)), "the second copy's view stayed after its shutdown()");
        check(isRegistered(names.get(0)) && isRegistered(names.get(2)),
                "another copy's view went with the second copy's shutdown()");
        String back = (String) call(second, "registerMBean");
        check(isRegistered(back), "registerMBean() after shutdown(): " + back + " not there");
        final ObjectName view = new ObjectName(back);
        final MBeanServer server = ManagementFactory.getPlatformMBeanServer();
        final long published = (Long) server.getAttribute(view, "Published");
        TestSupport.collectUntil("the view registered after shutdown() counting",
                () -> published(server, view) > published);
        TestSupport.print("views: after shutdown(), registerMBean() gave " + back
                + ", which counts on");
        for (Class<?> copy : copies) {
            call(copy, "shutdown");
        }
        for (String n : names) {
            check(!isRegistered(n), n + " stayed after every copy's shutdown()");
        }
    }

    private static long published(MBeanServer server, ObjectName view) {
        try {
            return (Long) server.getAttribute(view, "Published");
        } catch (Exception e) {
            throw new IllegalStateException(e);
        }
    }

    // ---- idle

    private static void idle() throws Exception {
        Class<?> app = Class.forName(APP, true,
                new URLClassLoader(new URL[] {libraryJar, appJar}, null));
        Class<?> type = Class.forName(BROADCASTER, true, app.getClassLoader());
        Object broadcaster = type.getMethod("get").invoke(null);

        AtomicLong calls = (AtomicLong) call(app, "listen");
        TestSupport.collectUntil("the listener called", () -> calls.get() > 0);
        call(app, "unlisten");
        awaitNoThreads("the last listener removed");

        call(app, "registerMBean");
        awaitThreads("the view registered");
        call(app, "unregisterMBean");
        awaitNoThreads("the last view unregistered");

        call(app, "listen");
        call(app, "registerMBean");
        awaitThreads("a listener and the view");
        call(app, "shutdown");
        awaitNoThreads("shutdown()");

        Method timed = type.getMethod("awaitNext", long.class, TimeUnit.class);
        for (int i = 0; i < 3; i++) {
            try {
                timed.invoke(broadcaster, 50L, TimeUnit.MILLISECONDS);
                TestSupport.print("idle: a collection came during a timed wait");
            } catch (InvocationTargetException e) {
                check(e.getCause() instanceof java.util.concurrent.TimeoutException,
                        "awaitNext(50 ms) threw " + e.getCause());
            }
        }
        awaitNoThreads("timed waits that timed out (after the grace)");
    }

    // ---- shared

    private static Thread startWaiter(Class<?> app, String name, AtomicReference<Object> result)
            throws Exception {
        return (Thread) app.getMethod("startWaiter", String.class, AtomicReference.class)
                .invoke(null, name, result);
    }

    private static Object call(Class<?> app, String method) throws Exception {
        return invoke(app.getMethod(method));
    }

    private static Object invoke(Method m) throws Exception {
        try {
            return m.invoke(null);
        } catch (InvocationTargetException e) {
            Throwable cause = e.getCause();
            TestSupport.fail(m.getName() + "() threw " + cause);
            throw new AssertionError(cause);
        }
    }

    private static boolean isRegistered(String name) throws Exception {
        return ManagementFactory.getPlatformMBeanServer().isRegistered(new ObjectName(name));
    }

    // Without a collection: the threads found now are polled for their end, which allocates
    // nothing (a poll that allocated would bring the collections that end them anyway).
    private static void awaitNoThreads(String after) {
        final List<Thread> threads = kestromThreads();
        long collections = collectionCount();
        TestSupport.awaitCondition("no kestrom-gc-* thread after " + after + " (threads "
                + threads + ")", 10, () -> {
                    for (int i = 0; i < threads.size(); i++) {
                        if (threads.get(i).isAlive()) {
                            return false;
                        }
                    }
                    return true;
                });
        check(kestromThreads().isEmpty(), "kestrom-gc-* threads after " + after + ": "
                + kestromThreads());
        TestSupport.print("idle: threads ended after " + after + " ("
                + (collectionCount() - collections) + " collections meanwhile)");
    }

    private static long collectionCount() {
        long n = 0;
        for (java.lang.management.GarbageCollectorMXBean bean
                : ManagementFactory.getGarbageCollectorMXBeans()) {
            n += Math.max(0, bean.getCollectionCount());
        }
        return n;
    }

    private static void awaitThreads(String with) {
        TestSupport.awaitCondition("the kestrom-gc-* threads running with " + with, SECONDS,
                () -> kestromThreads().size() >= 2);
    }

    private static void awaitGone(String what, WeakReference<ClassLoader> loader) {
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(SECONDS);
        int calls = 0;
        while (loader.get() != null) {
            check(System.nanoTime() - end < 0, what + ": the loader still reachable after "
                    + calls + " System.gc() calls in " + SECONDS + " s; threads "
                    + kestromThreads());
            System.gc();
            calls++;
            TestSupport.pause(20);
        }
        TestSupport.print(what + ": loader collected after " + calls + " System.gc() call(s)");
    }

    static List<Thread> kestromThreads() {
        List<Thread> found = new ArrayList<>();
        for (Thread t : Thread.getAllStackTraces().keySet()) {
            if (t.getName().startsWith("kestrom-gc-") && t.isAlive()) {
                found.add(t);
            }
        }
        return found;
    }
}
