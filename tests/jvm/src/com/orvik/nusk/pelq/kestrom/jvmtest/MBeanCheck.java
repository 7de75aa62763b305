package com.orvik.nusk.pelq.kestrom.jvmtest;

import static com.orvik.nusk.pelq.kestrom.jvmtest.TestSupport.check;

import com.orvik.nusk.pelq.kestrom.GCCompletion;
import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;

import java.lang.management.ManagementFactory;
import java.util.concurrent.TimeUnit;
import javax.management.MBeanServer;
import javax.management.ObjectName;

/**
 * The JMX view of GCCompletionBroadcaster, read as a JMX consumer reads it: by name, through the
 * platform MBean server. registerMBean() makes com.orvik.nusk.pelq.kestrom:type=GCCompletions
 * appear; after collections its attributes are sane (Published grows, Missed is not negative, the
 * latest event has a collector, a time within the VM's life and, on a stop-the-world collector, a
 * heap figure above zero); unregisterMBean() makes it disappear.
 *
 * <p>Its ctest cases (tests/jvm/CMakeLists.txt), each once per JDK (.jdk17, ...):
 * <ul>
 *   <li>jvm.broadcaster.jmx_view</li>
 * </ul>
 */
public final class MBeanCheck {

    private static final String NAME = "com.orvik.nusk.pelq.kestrom:type=GCCompletions";

    public static void main(String[] args) throws Exception {
        TestSupport.startDeadline("MBeanCheck", 60);
        MBeanServer server = ManagementFactory.getPlatformMBeanServer();
        ObjectName name = new ObjectName(NAME);
        GCCompletionBroadcaster broadcaster = GCCompletionBroadcaster.get();
        check(!server.isRegistered(name), NAME + " registered before registerMBean()");
        ObjectName registered = broadcaster.registerMBean();
        check(name.equals(registered), "registerMBean() returned " + registered);
        check(server.isRegistered(name), NAME + " not registered after registerMBean()");
        check(name.equals(broadcaster.registerMBean()), "a second registerMBean() failed");

        long publishedAtStart = (Long) server.getAttribute(name, "Published");
        long uptimeAtStart = ManagementFactory.getRuntimeMXBean().getUptime();
        long end = System.nanoTime() + TimeUnit.SECONDS.toNanos(30);
        int calls = 0;
        while ((Long) server.getAttribute(name, "Published") < publishedAtStart + 2) {
            check(System.nanoTime() - end < 0, "Published stayed at "
                    + server.getAttribute(name, "Published") + " after " + calls
                    + " System.gc() calls");
            System.gc();
            calls++;
            TestSupport.pause(20);
        }
        // The latest event carries the bean's figure once its bean has counted nothing later: a
        // publisher starved of CPU may have published an earlier one without it (its GcInfo gone
        // by then). Settle on the latest event being of its bean's last collection.
        final java.util.List<String> names = TestSupport.collectorNames();
        check(TestSupport.settle(60, () -> {
            GCCompletion latest = broadcaster.latest();
            long[] counts = TestSupport.collectionCountsArray();
            int bean = latest == null ? -1 : names.indexOf(latest.collectorName());
            return bean >= 0 && latest.gcId() == counts[bean]
                    && latest.sequence() == broadcaster.completions();
        }), "the latest event never was of its bean's last collection: " + broadcaster.latest()
                + "; the beans counted " + TestSupport.collectionCounts());
        long published = (Long) server.getAttribute(name, "Published");
        long missed = (Long) server.getAttribute(name, "Missed");
        long figure = (Long) server.getAttribute(name, "LatestHeapUsedAfter");
        String source = (String) server.getAttribute(name, "LatestHeapFigureSource");
        String collector = (String) server.getAttribute(name, "LatestCollectorName");
        long uptime = (Long) server.getAttribute(name, "LatestUptimeMillis");
        long uptimeNow = ManagementFactory.getRuntimeMXBean().getUptime();
        String read = "Published " + published + ", Missed " + missed + ", LatestHeapUsedAfter "
                + figure + ", LatestHeapFigureSource " + source + ", LatestCollectorName '"
                + collector + "', LatestUptimeMillis " + uptime + " (uptime " + uptimeAtStart
                + " to " + uptimeNow + ")";
        check(missed >= 0, "negative Missed: " + read);
        check(TestSupport.collectorNames().contains(collector), "not a collector's name: " + read);
        // The uptime is computed from two clocks; a few milliseconds either way are rounding.
        check(uptime >= uptimeAtStart - 10 && uptime <= uptimeNow + 10,
                "LatestUptimeMillis outside the collections' time: " + read);
        check(figure > 0, "no heap figure after a stop-the-world collection: " + read);
        check(source.equals(TestSupport.vmMeasuresNoFigure() ? "COLLECTOR_BEAN" : "VM_EXTENSION"),
                "unexpected figure source: " + read);
        check(published <= broadcaster.completions(), "Published ahead of completions(): " + read);
        TestSupport.print("JMX view after " + calls + " System.gc() call(s): " + read);

        broadcaster.unregisterMBean();
        check(!server.isRegistered(name), NAME + " still registered after unregisterMBean()");
        broadcaster.registerMBean();
        check(server.isRegistered(name), NAME + " not registered again");
        broadcaster.unregisterMBean();
        check(!server.isRegistered(name), NAME + " still registered after the second unregister");
        TestSupport.print("unregisterMBean(): the name is gone; registered and removed again");
        TestSupport.pass("MBeanCheck");
    }
}
