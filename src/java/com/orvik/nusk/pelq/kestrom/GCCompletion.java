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

    /**
     * Why a figure that the VM may offer is not in this event ({@link #figureGap()}); each is
     * told rather than filled with another collection's figure.
     */
    public enum FigureGap {
        /** Nothing is missing: every figure the VM offers for this collection is here. */
        NONE,
        /**
         * The VM's extension measured the heap, but which collection that figure belongs to is
         * not certain (several pauses came too close together to be told apart, or the pause's
         * measurement failed and the library still held an earlier one), so it is left out;
         * {@link #heapUsedAfter()} is the collector bean's figure where it has one.
         */
        VM_FIGURE_UNPAIRED,
        /**
         * The collector bean's information already told of a later collection of the same
         * collector when this event was described (the publisher was behind): this one's is
         * gone. The collection is still named.
         */
        SUPERSEDED,
        /**
         * No collector bean counts this pause (G1's Remark and Cleanup on JDK 17), so no bean
         * figure exists for it, and a figure of the VM's could not be told from a neighbour's.
         */
        NOT_COUNTED,
        /**
         * A concurrent collector's pause (a "... Pauses" bean): the bean reports no heap figures
         * for its pauses; the cycle's event carries them.
         */
        CONCURRENT_PAUSE,
        /**
         * The VM gave no collector information for it: no management API, or reading it failed
         * (out of memory, for instance).
         */
        UNAVAILABLE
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
    private final Map<String, Long> samePause;
    private final FigureGap figureGap;
    // The collector bean's index in the broadcaster's list, or -1: with gcId, how a waiter tells
    // a collection its bean had counted when the call began.
    final int collectorIndex;
    // The sum of every collector bean's count when the completion was recorded: how a waiter tells
    // a completion that came after its call began from one that came before.
    final long collectionCountSum;

    GCCompletion(Kind kind, long sequence, long missedBefore, long nanoTime, long heapUsedAfter,
            HeapFigureSource heapFigureSource, String collectorName, long gcId,
            long startMillis, long durationMillis, long heapUsedBefore,
            Map<String, MemoryUsage> usageBefore, Map<String, MemoryUsage> usageAfter,
            long collectionCountSum) {
        this(kind, sequence, missedBefore, nanoTime, heapUsedAfter, heapFigureSource,
                collectorName, gcId, startMillis, durationMillis, heapUsedBefore, usageBefore,
                usageAfter, collectionCountSum, -1, null, FigureGap.NONE);
    }

    GCCompletion(Kind kind, long sequence, long missedBefore, long nanoTime, long heapUsedAfter,
            HeapFigureSource heapFigureSource, String collectorName, long gcId,
            long startMillis, long durationMillis, long heapUsedBefore,
            Map<String, MemoryUsage> usageBefore, Map<String, MemoryUsage> usageAfter,
            long collectionCountSum, int collectorIndex, Map<String, Long> samePause,
            FigureGap figureGap) {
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
        this.collectorIndex = collectorIndex;
        this.samePause = samePause == null || samePause.isEmpty()
                ? Collections.<String, Long>emptyMap()
                : Collections.unmodifiableMap(samePause);
        this.figureGap = figureGap;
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
     * its first waiter or listener, or between its threads' stop and start), came too close after
     * another to wake anybody of their own, or were recorded but reached only after they were more
     * than a second old (a starved publisher's backlog is counted here rather than published late
     * as news). Collections that ended in this event's own pause are not missed: see
     * {@link #samePause()}. Zero when nothing was missed.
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

    /**
     * Returns the other collections that ended in this event's pause, by collector name, with
     * their ids, in the order they ended: a young collection followed by a full one in one pause
     * (Parallel's {@code System.gc()} on JDK 17, or a young collection that could not promote) is
     * one event, named after the collection that ended last (whose figures are the pause's), with
     * the earlier one here. Judged from the beans' information: the heap's pools unchanged between
     * the two and no time between them. Empty for most pauses and every cycle.
     *
     * @return an unmodifiable map from collector name to collection id, possibly empty
     */
    public Map<String, Long> samePause() {
        return samePause;
    }

    /**
     * Returns why a figure is missing from this event, or {@link FigureGap#NONE}.
     *
     * @return the reason, never {@code null}
     */
    public FigureGap figureGap() {
        return figureGap;
    }

    @Override
    public String toString() {
        StringBuilder text = new StringBuilder(96).append("GCCompletion #").append(sequence)
                .append(' ').append(kind);
        if (collectorName != null) {
            text.append(' ').append(collectorName).append(" id ").append(gcId)
                    .append(", ").append(durationMillis).append(" ms");
            for (Map.Entry<String, Long> other : samePause.entrySet()) {
                text.append(", with ").append(other.getKey()).append(" id ")
                        .append(other.getValue()).append(" in the same pause");
            }
        }
        text.append(", heap after ").append(heapUsedAfter).append(" (").append(heapFigureSource)
                .append(')');
        if (figureGap != FigureGap.NONE) {
            text.append(", missing: ").append(figureGap);
        }
        if (missedBefore > 0) {
            text.append(", ").append(missedBefore).append(" missed before it");
        }
        return text.toString();
    }
}
