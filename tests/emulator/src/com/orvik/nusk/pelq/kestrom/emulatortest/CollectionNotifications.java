package com.orvik.nusk.pelq.kestrom.emulatortest;

import com.sun.management.GarbageCollectionNotificationInfo;
import com.sun.management.GcInfo;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryType;
import java.lang.management.MemoryUsage;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ConcurrentHashMap;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.locks.LockSupport;

import javax.management.Notification;
import javax.management.NotificationEmitter;
import javax.management.NotificationListener;
import javax.management.openmbean.CompositeData;

/**
 * The heap in use and committed after each collection, as the collector beans' notifications
 * report it (the heap pools' usage after the collection, summed): what the emulator's figure for
 * the same collector and collection id must be.
 */
final class CollectionNotifications {

    /** Used and committed bytes in the heap pools after one collection. */
    static final class HeapAfter {
        final long used;
        final long committed;

        HeapAfter(long used, long committed) {
            this.used = used;
            this.committed = committed;
        }
    }

    private final Map<String, HeapAfter> byCollection = new ConcurrentHashMap<String, HeapAfter>();
    private final List<String> heapPools = new ArrayList<String>();
    private final Map<String, Long> countsAtStart = new ConcurrentHashMap<String, Long>();

    private CollectionNotifications() {
    }

    /** Starts recording; collections before this call are not recorded. */
    static CollectionNotifications start() {
        final CollectionNotifications recorder = new CollectionNotifications();
        for (MemoryPoolMXBean pool : ManagementFactory.getMemoryPoolMXBeans()) {
            if (pool.getType() == MemoryType.HEAP) {
                recorder.heapPools.add(pool.getName());
            }
        }
        NotificationListener listener = new NotificationListener() {
            @Override
            public void handleNotification(Notification notification, Object handback) {
                if (notification.getType().equals(
                        GarbageCollectionNotificationInfo.GARBAGE_COLLECTION_NOTIFICATION)) {
                    recorder.record(GarbageCollectionNotificationInfo.from(
                            (CompositeData) notification.getUserData()));
                }
            }
        };
        for (GarbageCollectorMXBean bean : ManagementFactory.getGarbageCollectorMXBeans()) {
            ((NotificationEmitter) bean).addNotificationListener(listener, null, null);
            // Read after the listener is in place: every later collection is notified to it.
            recorder.countsAtStart.put(bean.getName(), bean.getCollectionCount());
        }
        return recorder;
    }

    private void record(GarbageCollectionNotificationInfo info) {
        GcInfo gcInfo = info.getGcInfo();
        long used = 0;
        long committed = 0;
        for (String pool : heapPools) {
            MemoryUsage usage = gcInfo.getMemoryUsageAfterGc().get(pool);
            if (usage != null) {
                used += usage.getUsed();
                committed += usage.getCommitted();
            }
        }
        byCollection.put(key(info.getGcName(), gcInfo.getId()), new HeapAfter(used, committed));
    }

    /**
     * Whether this collection comes after the start, so that its notification is recorded. A
     * collection's id is the number of collections its collector has made, itself included.
     */
    boolean covers(String collector, long gcId) {
        Long atStart = countsAtStart.get(collector);
        return atStart != null && gcId > atStart;
    }

    /**
     * The notification's figures for this collector's collection, once it has come (they come
     * after the collection, on the VM's service thread); null if it does not come in time.
     */
    HeapAfter await(String collector, long gcId, long deadlineNanos) {
        String key = key(collector, gcId);
        HeapAfter found;
        while ((found = byCollection.get(key)) == null && System.nanoTime() < deadlineNanos) {
            LockSupport.parkNanos(TimeUnit.MILLISECONDS.toNanos(1));
        }
        return found;
    }

    private static String key(String collector, long gcId) {
        return collector + " #" + gcId;
    }
}
