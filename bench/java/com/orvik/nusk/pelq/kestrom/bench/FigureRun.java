package com.orvik.nusk.pelq.kestrom.bench;

import com.orvik.nusk.pelq.kestrom.GCCompletion;
import com.orvik.nusk.pelq.kestrom.GCCompletionBroadcaster;
import com.sun.management.GarbageCollectionNotificationInfo;
import com.sun.management.GcInfo;

import java.io.PrintWriter;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryType;
import java.lang.management.MemoryUsage;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.atomic.AtomicBoolean;
import javax.management.Notification;
import javax.management.NotificationEmitter;
import javax.management.openmbean.CompositeData;

/**
 * Whether each GCCompletion's heap figure is the one the GarbageCollectorMXBean notification gives
 * for the same collection (the same bean and id): young collections from allocating threads, then
 * full ones from System.gc(). One row per pause event the broadcaster published.
 */
final class FigureRun {

    private FigureRun() {
    }

    static void run(Map<String, String> args, PrintWriter out) throws Exception {
        final int threads = Bench.intArg(args, "threads", 4);
        final int seconds = Bench.intArg(args, "seconds", 2);
        final int collections = Bench.intArg(args, "collections", 20);
        Bench.requireKestrom();
        final Set<String> heapPools = new HashSet<String>();
        for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
            if (pool.getType() == MemoryType.HEAP) {
                heapPools.add(pool.getName());
            }
        }
        // "bean#id" -> heap in use after it, summed over the heap's pools.
        final Map<String, Long> notified = new ConcurrentHashMap<String, Long>();
        for (GarbageCollectorMXBean bean : ManagementFactory.getGarbageCollectorMXBeans()) {
            if (bean instanceof NotificationEmitter) {
                final NotificationEmitter emitter = (NotificationEmitter) bean;
                emitter.addNotificationListener((Notification n, Object handback) -> {
                    if (!GarbageCollectionNotificationInfo.GARBAGE_COLLECTION_NOTIFICATION
                            .equals(n.getType())) {
                        return;
                    }
                    final GarbageCollectionNotificationInfo info = GarbageCollectionNotificationInfo
                            .from((CompositeData) n.getUserData());
                    final GcInfo gc = info.getGcInfo();
                    long after = 0;
                    for (Map.Entry<String, MemoryUsage> e : gc.getMemoryUsageAfterGc().entrySet()) {
                        if (heapPools.contains(e.getKey())) {
                            after += e.getValue().getUsed();
                        }
                    }
                    notified.put(info.getGcName() + "#" + gc.getId(), after);
                }, null, null);
            }
        }
        final List<GCCompletion> events = new ArrayList<GCCompletion>();
        GCCompletionBroadcaster.get().addCompletionListener(c -> {
            synchronized (events) {
                events.add(c);
            }
        });

        Bench.buildLiveData(Bench.intArg(args, "live", 100000));
        final Thread[] pool = new Thread[threads];
        final AtomicBoolean stop = new AtomicBoolean();
        for (int i = 0; i < threads; i++) {
            pool[i] = new Thread(() -> {
                final Object[] keep = new Object[1024];
                int next = 0;
                while (!stop.get()) {
                    keep[next++ & 1023] = new byte[256];
                }
            }, "allocator-" + i);
            pool[i].setDaemon(true);
            pool[i].start();
        }
        Bench.sleepMillis(seconds * 1000L);
        stop.set(true);
        for (Thread t : pool) {
            t.join();
        }
        for (int i = 0; i < collections; i++) {
            System.gc();
        }
        // Notifications come on their own thread, a little after the events.
        Bench.sleepMillis(1000);

        out.println("# threads=" + threads);
        out.println("kind\tcollector\tgc_id\theap_after\tsource\tnotified_after");
        synchronized (events) {
            for (GCCompletion c : events) {
                final Long n = c.collectorName() == null ? null
                        : notified.get(c.collectorName() + "#" + c.gcId());
                out.println(c.kind() + "\t" + (c.collectorName() == null ? "NA" : c.collectorName())
                        + "\t" + c.gcId() + "\t" + c.heapUsedAfter() + "\t" + c.heapFigureSource()
                        + "\t" + (n == null ? "NA" : Long.toString(n)));
            }
        }
    }
}
