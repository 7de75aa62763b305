package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;

import java.lang.management.ManagementFactory;
import java.util.concurrent.atomic.AtomicLong;
import javax.management.ObjectName;

/**
 * A program on the class path with the library, run under the watcher ({@code -javaagent}): it
 * listens, registers the view, then calls GCCompletionBroadcaster.shutdown() as a program that
 * cleans up would. Its own listener must stop being called, while the broadcaster goes on
 * publishing for the watcher (4 more completions) and the watcher's view stays; at exit the
 * runner's watcher checks compare the watcher's summary with its lines.
 */
public final class SharedWatchedApp {

    private SharedWatchedApp() {
    }

    public static void main(String[] args) throws Exception {
        TestSupport.startDeadline("SharedWatchedApp", 100);
        final GCCompletionBroadcaster b = GCCompletionBroadcaster.get();
        final AtomicLong mine = new AtomicLong();
        b.addCompletionListener(c -> mine.incrementAndGet());
        ObjectName view = b.registerMBean();
        TestSupport.collectUntil("the program's listener called", () -> mine.get() > 0);
        final long before = b.completions();
        GCCompletionBroadcaster.shutdown();
        long mineAtShutdown = mine.get();
        TestSupport.collectUntil("4 completions published after the program's shutdown()",
                () -> b.completions() >= before + 4);
        check(mine.get() <= mineAtShutdown + 1, "the program's listener was called "
                + (mine.get() - mineAtShutdown) + " times after its shutdown()");
        check(ManagementFactory.getPlatformMBeanServer().isRegistered(view),
                "the watcher's view went with the program's shutdown()");
        TestSupport.print("watched shutdown: " + (b.completions() - before) + " completions"
                + " published after the program's shutdown(), its listener no longer called");
        TestSupport.pass("SharedWatchedApp");
    }
}
