package com.orvik.nusk.pelq.kestrom.bench;

import java.util.ArrayList;
import java.util.List;

/** A standard way for Java code to learn of collections, armed for the bench. */
public abstract class DeliveryProbe {

    private final List<Delivery> deliveries = new ArrayList<Delivery>();
    private volatile int currentRound = -1;

    public abstract String name();

    public abstract void start() throws Exception;

    public abstract void close();

    final void setRound(int round) {
        currentRound = round;
    }

    /**
     * Called from the listener: records one delivery. {@code receivedNanos} is System.nanoTime()
     * read first thing in the listener.
     */
    protected final void deliver(long receivedNanos, String cause, long reportedStartNanos) {
        final int round = currentRound;
        synchronized (deliveries) {
            deliveries.add(new Delivery(receivedNanos, cause, round, reportedStartNanos));
            deliveries.notifyAll();
        }
    }

    final List<Delivery> snapshot() {
        synchronized (deliveries) {
            return new ArrayList<Delivery>(deliveries);
        }
    }

    /** Waits until an explicit collection of {@code round} has been delivered, or the deadline. */
    final boolean awaitRound(int round, long timeoutMillis) throws InterruptedException {
        return awaitRound(round, timeoutMillis, true);
    }

    /** The same, any collection when {@code explicitOnly} is false. */
    final boolean awaitRound(int round, long timeoutMillis, boolean explicitOnly)
            throws InterruptedException {
        final long deadline = System.nanoTime() + timeoutMillis * 1000000L;
        synchronized (deliveries) {
            while (true) {
                for (int i = deliveries.size() - 1; i >= 0; i--) {
                    final Delivery d = deliveries.get(i);
                    if (d.round == round && (d.explicit() || !explicitOnly)) {
                        return true;
                    }
                }
                final long left = deadline - System.nanoTime();
                if (left <= 0) {
                    return false;
                }
                deliveries.wait(Math.max(1, left / 1000000L));
            }
        }
    }

    /** Waits until at least {@code count} explicit collections have been delivered. */
    final boolean awaitExplicit(int count, long timeoutMillis) throws InterruptedException {
        final long deadline = System.nanoTime() + timeoutMillis * 1000000L;
        synchronized (deliveries) {
            while (true) {
                int seen = 0;
                for (Delivery d : deliveries) {
                    if (d.explicit()) {
                        seen++;
                    }
                }
                if (seen >= count) {
                    return true;
                }
                final long left = deadline - System.nanoTime();
                if (left <= 0) {
                    return false;
                }
                deliveries.wait(Math.max(1, left / 1000000L));
            }
        }
    }
}
