package com.orvik.nusk.pelq.kestrom.bench;

import com.sun.management.GarbageCollectionNotificationInfo;

import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.util.ArrayList;
import java.util.List;
import javax.management.Notification;
import javax.management.NotificationEmitter;
import javax.management.NotificationListener;
import javax.management.openmbean.CompositeData;

/** A listener for GARBAGE_COLLECTION_NOTIFICATION on every GarbageCollectorMXBean. */
final class MxBeanProbe extends DeliveryProbe implements NotificationListener {

    private final List<NotificationEmitter> armed = new ArrayList<NotificationEmitter>();
    private long vmStartNanos;

    @Override
    public String name() {
        return "mxbean";
    }

    @Override
    public void start() {
        // GcInfo times are milliseconds since the VM started; place that start on the nanoTime
        // scale, to the millisecond.
        final long uptimeMillis = ManagementFactory.getRuntimeMXBean().getUptime();
        vmStartNanos = System.nanoTime() - uptimeMillis * 1000000L;
        for (GarbageCollectorMXBean bean : ManagementFactory.getGarbageCollectorMXBeans()) {
            if (bean instanceof NotificationEmitter) {
                final NotificationEmitter emitter = (NotificationEmitter) bean;
                emitter.addNotificationListener(this, null, null);
                armed.add(emitter);
            }
        }
    }

    @Override
    public void handleNotification(Notification notification, Object handback) {
        final long received = System.nanoTime();
        if (!GarbageCollectionNotificationInfo.GARBAGE_COLLECTION_NOTIFICATION
                .equals(notification.getType())) {
            return;
        }
        final GarbageCollectionNotificationInfo info =
                GarbageCollectionNotificationInfo.from((CompositeData) notification.getUserData());
        deliver(received, info.getGcCause(), vmStartNanos + info.getGcInfo().getStartTime() * 1000000L);
    }

    @Override
    public void close() {
        for (NotificationEmitter emitter : armed) {
            try {
                emitter.removeNotificationListener(this);
            } catch (Exception ignored) {
                // Closing at the end of the run; nothing depends on it.
            }
        }
    }
}
