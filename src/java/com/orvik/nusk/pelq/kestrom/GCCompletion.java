package com.orvik.nusk.pelq.kestrom;

import java.lang.management.MemoryUsage;
import java.util.Collections;
import java.util.Map;

/**
 * One completed garbage collection as {@link GCCompletionBroadcaster} publishes it: when the VM
 * announced it, and what the VM can tell about it.
 *
 * <p>Two kinds of event are published, in one sequence:
 * <ul>
 *   <li>{@link Kind#PAUSE}: the VM announced the end of a collection pause through JVMTI
 *       (GarbageCollectionFinish, or the vendor's cycle-finish extension event). On the
 *       stop-the-world collectors (Serial, Parallel, G1) each young or full collection is one such
 *       event, and it carries the collector bean's figures for that collection.</li>
 *   <li>{@link Kind#CYCLE}: a concurrent collector (ZGC, Shenandoah) finished a cycle, as its
 *       "... Cycles" collector bean reports it. Such a cycle ends in no pause of its own; its pauses
 *       were published as {@code PAUSE} events that carry no heap figure, and this event carries the
 *       cycle's.</li>
 * </ul>
 *
 * <p>A figure is given only where it belongs to this collection: never one of an earlier
 * collection, and never a live reading of the heap passed off as the heap after it. Where there is
 * none, the accessor says so ({@code -1}, {@code null}, an empty map).
 *
 * <p>Instances are immutable and shared between every waiter and listener of one completion.
 */
public final class GCCompletion {

    /** What announced the collection. */
    public enum Kind {
        /** A collection pause whose end the VM announced through JVMTI. */
        PAUSE,
        /** A concurrent collector's cycle, as its collector bean reported it. */
        CYCLE
    }

    /** Where {@link #heapUsedAfter()} comes from. */
    public enum HeapFigureSource {
        /** The VM's own heap-measuring JVMTI extension (total minus free memory). */
        VM_EXTENSION,
        /**
         * The collector bean's information about this very collection ({@code GcInfo}): the memory
         * used after it, summed over the heap's pools.
         */
        COLLECTOR_BEAN,
        /** No figure belongs to this collection; {@link #heapUsedAfter()} is -1. */
        NONE
    }

    private final Kind kind;
    private final long sequence;
    private final long missedBefore;
    private final long nanoTime;
    private final long heapUsedAfter;
    private final HeapFigureSource heapFigureSource;
    private final String collectorName;
    private final long gcId;
    private final long durationMillis;
    private final long startMillis;
    private final long heapUsedBefore;
    private final Map<String, MemoryUsage> usageBefore;
    private final Map<String, MemoryUsage> usageAfter;
    // The sum of every collector bean's count when the completion was recorded: how a waiter tells
    // a completion that came after its call began from one that came before.
    final long collectionCountSum;

    GCCompletion(Kind kind, long sequence, long missedBefore, long nanoTime, long heapUsedAfter,
            HeapFigureSource heapFigureSource, String collectorName, long gcId,
            long startMillis, long durationMillis, long heapUsedBefore,
            Map<String, MemoryUsage> usageBefore, Map<String, MemoryUsage> usageAfter,
            long collectionCountSum) {
        this.kind = kind;
        this.sequence = sequence;
        this.missedBefore = missedBefore;
        this.nanoTime = nanoTime;
        this.heapUsedAfter = heapUsedAfter;
        this.heapFigureSource = heapFigureSource;
        this.collectorName = collectorName;
        this.gcId = gcId;
        this.startMillis = startMillis;
        this.durationMillis = durationMillis;
        this.heapUsedBefore = heapUsedBefore;
        this.usageBefore = usageBefore == null
                ? Collections.<String, MemoryUsage>emptyMap()
                : Collections.unmodifiableMap(usageBefore);
        this.usageAfter = usageAfter == null
                ? Collections.<String, MemoryUsage>emptyMap()
                : Collections.unmodifiableMap(usageAfter);
        this.collectionCountSum = collectionCountSum;
    }

    /**
     * Returns what announced this collection.
     *
     * @return {@link Kind#PAUSE} or {@link Kind#CYCLE}
     */
    public Kind kind() {
        return kind;
    }

    /**
     * Returns this event's place in the broadcaster's publishing order: 1, 2, 3, ... with no gap,
     * over both kinds.
     *
     * @return the sequence number, from 1
     */
    public long sequence() {
        return sequence;
    }

    /**
     * Returns the number of collections that the VM's collector beans counted since the previous
     * event and that woke nobody here: they completed while the broadcaster was not waiting (before
     * its first waiter or listener, or between its threads' stop and start), or several came in one
     * wake-up. Zero when nothing was missed.
     *
     * @return collections missed just before this one, {@code >= 0}
     */
    public long missedBefore() {
        return missedBefore;
    }

    /**
     * Returns the {@link System#nanoTime()} at which the broadcaster learnt of the collection: for a
     * pause, when its native waiter woke; for a cycle, when the collector bean's notification came.
     *
     * @return a {@code System.nanoTime()} value
     */
    public long nanoTime() {
        return nanoTime;
    }

    /**
     * Returns the heap in use after this collection, in bytes, or -1 when no figure belongs to it
     * (see {@link #heapFigureSource()}).
     *
     * @return bytes in use after the collection, or -1
     */
    public long heapUsedAfter() {
        return heapUsedAfter;
    }

    /**
     * Returns where {@link #heapUsedAfter()} comes from. The VM's extension wins where the VM has
     * it; otherwise the collector bean's information about this collection; otherwise none.
     *
     * @return the source of the heap figure
     */
    public HeapFigureSource heapFigureSource() {
        return heapFigureSource;
    }

    /**
     * Returns the name of the collector bean that counted this collection (for instance
     * {@code "G1 Young Generation"}, {@code "ZGC Cycles"}), or {@code null} when no bean counted
     * it (G1's Remark and Cleanup pauses on JDK 17, for instance).
     *
     * @return the collector's name, or {@code null}
     */
    public String collectorName() {
        return collectorName;
    }

    /**
     * Returns the collector bean's identifier of this collection (its count of collections, from
     * 1), or -1 when no bean counted it.
     *
     * @return the collection's id for its collector, or -1
     */
    public long gcId() {
        return gcId;
    }

    /**
     * Returns the collection's start, in milliseconds since the VM started: the uptime clock of
     * {@code -Xlog:gc} and {@code RuntimeMXBean.getUptime()}, to the millisecond. The collector
     * bean's {@code GcInfo.getStartTime()} counts from {@code RuntimeMXBean.getStartTime()}
     * instead (on HotSpot tens of milliseconds later than the VM's start); this is that time
     * moved onto the uptime clock. -1 when no bean counted the collection.
     *
     * @return the start time in uptime milliseconds, or -1
     */
    public long startMillis() {
        return startMillis < 0 ? -1 : startMillis + UptimeClock.GC_INFO_OFFSET_MILLIS;
    }

    /**
     * Returns the collection's duration in milliseconds as its collector bean reports it, or -1
     * when no bean counted it.
     *
     * @return the duration in milliseconds, or -1
     */
    public long durationMillis() {
        return durationMillis;
    }

    /**
     * Returns the heap in use before this collection, in bytes, summed over the heap's pools, or -1
     * when no bean's figure belongs to it.
     *
     * @return bytes in use before the collection, or -1
     */
    public long heapUsedBefore() {
        return heapUsedBefore;
    }

    /**
     * Returns the memory pools' usage before this collection, by pool name, as its collector bean
     * reports it; empty when no bean's figure belongs to it.
     *
     * @return an unmodifiable map from pool name to usage
     */
    public Map<String, MemoryUsage> usageBeforeGc() {
        return usageBefore;
    }

    /**
     * Returns the memory pools' usage after this collection, by pool name, as its collector bean
     * reports it; empty when no bean's figure belongs to it.
     *
     * @return an unmodifiable map from pool name to usage
     */
    public Map<String, MemoryUsage> usageAfterGc() {
        return usageAfter;
    }

    @Override
    public String toString() {
        StringBuilder text = new StringBuilder(96).append("GCCompletion #").append(sequence)
                .append(' ').append(kind);
        if (collectorName != null) {
            text.append(' ').append(collectorName).append(" id ").append(gcId)
                    .append(", ").append(durationMillis).append(" ms");
        }
        text.append(", heap after ").append(heapUsedAfter).append(" (").append(heapFigureSource)
                .append(')');
        if (missedBefore > 0) {
            text.append(", ").append(missedBefore).append(" missed before it");
        }
        return text.toString();
    }
}
