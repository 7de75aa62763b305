package com.orvik.nusk.pelq.kestrom.bench;

/** One collection as a standard mechanism delivered it to Java code. */
final class Delivery {
    /** System.nanoTime() when the listener ran. */
    final long receivedNanos;
    /** The collection's cause as the mechanism names it, e.g. "System.gc()". */
    final String cause;
    /** The bench's round current when the listener ran. */
    final int round;
    /** The collection's start as the mechanism reports it, on the System.nanoTime() scale. */
    final long reportedStartNanos;

    Delivery(long receivedNanos, String cause, int round, long reportedStartNanos) {
        this.receivedNanos = receivedNanos;
        this.cause = cause;
        this.round = round;
        this.reportedStartNanos = reportedStartNanos;
    }

    boolean explicit() {
        return "System.gc()".equals(cause);
    }
}
